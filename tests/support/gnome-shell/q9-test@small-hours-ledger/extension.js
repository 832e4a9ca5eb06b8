/* Test controls for Q9's desktop tests on a throw-away headless shell: focus a window by its
 * title, and list the windows. The shell's own Eval is closed, and a test needs to switch the
 * focus between its windows the way a person would. Never installed with Q9. */
'use strict';

const { Gio } = imports.gi;
const Main = imports.ui.main;

const INTERFACE_XML = `
<node>
  <interface name="org.q9.TestControls">
    <method name="Activate">
      <arg type="s" direction="in" name="title"/>
      <arg type="b" direction="out" name="found"/>
    </method>
    <method name="Windows">
      <arg type="as" direction="out" name="titles"/>
    </method>
  </interface>
</node>`;

class TestControls {
    _windows() {
        return global.get_window_actors().map(a => a.meta_window);
    }

    Activate(title) {
        const win = this._windows().find(w => w.get_title() === title);
        if (!win)
            return false;
        if (Main.overview.visible)
            Main.overview.hide();
        win.activate(global.get_current_time());
        return true;
    }

    Windows() {
        const focus = global.display.get_focus_window();
        return this._windows().map(w => `${w === focus ? '*' : ' '}${w.get_title()}|${w.get_wm_class()}`);
    }

    enable() {
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, this);
        this._exported.export(Gio.DBus.session, '/org/q9/TestControls');
    }

    disable() {
        this._exported.unexport();
        this._exported = null;
    }
}

// eslint-disable-next-line no-unused-vars
function init() {
    return new TestControls();
}
