// The lock screen's effect on remote access, without a lock screen (a
// headless shell has none that inhibits): org.qmesh.Test.RemoteAccess on the
// session bus, Inhibit and Uninhibit.
// It also leaves the overview the shell starts in, so that the test's window
// is what the screen shows.
// This form is for GNOME Shell 43 and 44; module/ holds it for 45 and later.
const { Gio } = imports.gi;
const Main = imports.ui.main;

const IFACE = `<node>
  <interface name="org.qmesh.Test.RemoteAccess">
    <method name="Inhibit"/>
    <method name="Uninhibit"/>
  </interface>
</node>`;

class Extension {
    enable() {
        this._impl = Gio.DBusExportedObject.wrapJSObject(IFACE, this);
        this._impl.export(Gio.DBus.session, '/org/qmesh/Test/RemoteAccess');
        this._name = Gio.bus_own_name_on_connection(Gio.DBus.session, 'org.qmesh.Test.RemoteAccess',
            Gio.BusNameOwnerFlags.NONE, null, null);
        if (Main.layoutManager._startingUp)
            this._startup = Main.layoutManager.connect('startup-complete', () => Main.overview.hide());
        else
            Main.overview.hide();
    }

    disable() {
        if (this._startup)
            Main.layoutManager.disconnect(this._startup);
        Gio.bus_unown_name(this._name);
        this._impl.unexport();
    }

    Inhibit() {
        global.backend.get_remote_access_controller().inhibit_remote_access();
    }

    Uninhibit() {
        global.backend.get_remote_access_controller().uninhibit_remote_access();
    }
}

function init() {
    return new Extension();
}
