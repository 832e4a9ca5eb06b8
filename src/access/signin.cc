#include <string>

#include "access/access.h"
#include "access/listen.h"

namespace q9::access {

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

// The script runs only on localhost, where cookies are shared by all ports: if this tracker
// already accepts the browser's cookie (signed in from another tab) it reloads once; otherwise it
// asks the other trackers of the range and moves to the first that knows the browser.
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
  if (expired) page += "<small>" + HTMLEscape(text.Expired) + "</small>\n";
  page += "<p>" + HTMLEscape(text.Body) + "</p>\n";
  page += "<small id=\"s\" hidden>" + HTMLEscape(text.Searching) + "</small>\n";
  page += "</main>\n<script>\n(function () {\n";
  page += "  var first = " + std::to_string(kPortFirst) + ", last = " + std::to_string(kPortLast) +
          ";\n";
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
      var key = "q9-reloaded", last = 0;
      try { last = Number(sessionStorage.getItem(key)) || 0; } catch (e) {}
      if (Date.now() - last < 10000) return;
      try { sessionStorage.setItem(key, String(Date.now())); } catch (e) {}
      location.replace(path + location.hash);
      return;
    }
    var others = [];
    for (var p = first; p <= last; p++) if (String(p) !== me) others.push(p);
    Promise.all(others.map(ask)).then(function (answers) {
      for (var i = 0; i < answers.length; i++) {
        if (answers[i]) { location.href = "http://localhost:" + answers[i] + path + location.hash; return; }
      }
      note.hidden = true;
    });
  });
})();
</script>
</body>
</html>
)JS";
  return page;
}

}  // namespace q9::access
