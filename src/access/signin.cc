/*
 * Builds the sign-in page served to a browser that is not signed in to the dashboard. SignInPage
 * assembles the HTML by concatenation and passes every Text string through HTMLEscape, and
 * DefaultText supplies the English strings. The page embeds one script that may reload it once
 * when the current port already accepts the browser's cookie.
 */
#include <string>

#include "access/access.h"

namespace q9::access {

// Replaces the five characters that can end element text or a quoted attribute, so the result fits
// both the lang attribute and the page text; "a<b" becomes "a&lt;b". The reserve covers only the
// unescaped size, so the string grows past it when something is replaced.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Text DefaultText() {
  return Text{
      .Title = "This dashboard is private",
      .Body =
          "Open it from the Q9 icon in your system tray or menu bar, or run \u201cq9 open\u201d "
          "in a terminal.",
      .Expired = "That sign-in link has expired or was already used.",
      .Searching = "Looking for your Q9\u2026",
      .Lang = "en",
  };
}

// The script runs only on localhost: if this tracker already accepts the browser's cookie (signed
// in from another tab) it reloads once. It asks no other port: cookies on localhost are shared by
// all ports, so another account's listener on a port nearby would "know" this browser as well,
// and following it would hand the user's page to that account.
std::string SignInPage(bool expired, const Text& text) {
  std::string page;
  page += "<!doctype html>\n<html lang=\"" + HTMLEscape(text.Lang) + "\">\n<head>\n";
  page += "<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<meta name=\"robots\" content=\"noindex\">\n";
  page +=
      "<title>Q9</title>\n<style>\n"
      ":root{color-scheme:light dark}\n"
      "body{font:16px system-ui,-apple-system,\"Segoe UI\",sans-serif;margin:0;"
      "display:flex;min-height:100vh;align-items:center;justify-content:center;"
      "background:#fafafa;color:#222}\n"
      "@media (prefers-color-scheme:dark){body{background:#1c1c1e;color:#eee}}\n"
      "main{max-width:26rem;margin:0 auto;padding:2rem;text-align:center}\n"
      "small{display:block;opacity:.75;margin:1rem 0}\n"
      "[hidden]{display:none!important}\n"
      "</style>\n</head>\n<body>\n<main>\n";
  page += "<h1>" + HTMLEscape(text.Title) + "</h1>\n";
  // The expired note appears only when the caller says the link was refused, and it comes before
  // the body text.
  if (expired) page += "<small>" + HTMLEscape(text.Expired) + "</small>\n";
  page += "<p>" + HTMLEscape(text.Body) + "</p>\n";
  // The note is hidden by default; the script shows it while it asks, and hides it again when this
  // port does not know the browser.
  page += "<small id=\"s\" hidden>" + HTMLEscape(text.Searching) + "</small>\n";
  page += "</main>\n<script>\n(function () {\n";
  // ask() resolves to the port only when /auth/check answers OK with ok set to true, and to 0 on
  // any other status, on a timeout after 1.5 s or on a network error. A reload from /auth goes to
  // / instead. The sessionStorage timestamp keeps reloads at least 10 s apart, so a page that
  // still shows the form after reloading does not reload again and again; storage access sits in
  // try because browsers may refuse it.
  page += R"JS(  if (location.hostname !== "localhost") return;
  var note = document.getElementById("s");
  note.hidden = false;
  var me = location.port;
  function ask(p) {
    var ctl = new AbortController();
    var timer = setTimeout(function () { ctl.abort(); }, 1500);
    return fetch("http://localhost:" + p + "/auth/check", {credentials: "include", signal: ctl.signal})
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (j) { clearTimeout(timer); return j && j.ok === true ? p : 0; })
      .catch(function () { clearTimeout(timer); return 0; });
  }
  var path = location.pathname === "/auth" ? "/" : location.pathname;
  ask(me).then(function (found) {
    if (found) {
      var key = "q9-reloaded", reloaded = 0;
      try { reloaded = Number(sessionStorage.getItem(key)) || 0; } catch (e) {}
      if (Date.now() - reloaded < 10000) return;
      try { sessionStorage.setItem(key, String(Date.now())); } catch (e) {}
      location.replace(path + location.hash);
      return;
    }
    note.hidden = true;
  });
})();
</script>
</body>
</html>
)JS";
  return page;
}

}  // namespace q9::access
