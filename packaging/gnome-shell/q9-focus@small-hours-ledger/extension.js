/* Tells the Q9 time tracker which window has the keyboard focus.
 *
 * Wayland gives ordinary programs no way to learn the focused window, so the tracker asks the
 * shell through this small extension. It exports one object on the shell's own connection to the
 * session bus (so the answer comes from the name org.gnome.Shell, which nobody else can hold while
 * the shell runs) with one method and one signal, and reports only the focused window's class,
 * the application the shell matched it to, its process id and its title: no other window, no
 * input, nothing to change. While the screen is locked it reports no window at all; it stays
 * enabled there (session mode "unlock-dialog") only so that the tracker can tell a locked screen
 * from a missing extension.
 */
'use strict';

const { Gio, Shell } = imports.gi;
const Main = imports.ui.main;

const OBJECT_PATH = '/org/q9/FocusedWindow';
const INTERFACE_XML = `
<node>
  <interface name="org.q9.FocusedWindow">
    <method name="Get">
      <arg type="b" direction="out" name="found"/>
      <arg type="s" direction="out" name="wm_class"/>
      <arg type="s" direction="out" name="app_id"/>
      <arg type="u" direction="out" name="pid"/>
      <arg type="s" direction="out" name="title"/>
    </method>
    <signal name="Changed"/>
    <property name="Version" type="u" access="read"/>
  </interface>
</node>`;

const VERSION = 1;

// The desktop-file id the shell matched the window to ("org.gnome.Nautilus"), or "" when the shell
// knows no entry for it (it then names the window "window:<n>", which means nothing outside).
function appIdOf(win) {
    const app = Shell.WindowTracker.get_default().get_window_app(win);
    if (!app)
        return '';
    const id = app.get_id() || '';
    if (!id.endsWith('.desktop'))
        return '';
    return id.slice(0, -'.desktop'.length);
}

class FocusedWindowService {
    constructor() {
        this._exported = null;
        this._focusId = 0;
    }

    get Version() {
        return VERSION;
    }

    Get() {
        if (Main.sessionMode.isLocked)
            return [false, '', '', 0, ''];
        const win = global.display.get_focus_window();
        if (!win)
            return [false, '', '', 0, ''];
        const pid = win.get_pid();
        return [
            true,
            win.get_wm_class() || '',
            appIdOf(win),
            pid > 0 ? pid : 0,
            win.get_title() || '',
        ];
    }

    enable() {
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, this);
        this._exported.export(Gio.DBus.session, OBJECT_PATH);
        this._focusId = global.display.connect('notify::focus-window', () => {
            if (this._exported)
                this._exported.emit_signal('Changed', null);
        });
    }

    disable() {
        if (this._focusId) {
            global.display.disconnect(this._focusId);
            this._focusId = 0;
        }
        if (this._exported) {
            this._exported.unexport();
            this._exported = null;
        }
    }
}

// eslint-disable-next-line no-unused-vars
function init() {
    return new FocusedWindowService();
}
