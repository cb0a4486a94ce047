// The lock screen's effect on remote access, without a lock screen (a
// headless shell has none that inhibits): org.qmesh.Test.RemoteAccess on the
// session bus, Inhibit and Uninhibit.
// It also leaves the overview the shell starts in, so that the test's window
// is what the screen shows.
// GNOME Shell 45 and later load extensions as ES modules; legacy/ holds the
// same extension for GNOME Shell 43 and 44.
import Gio from 'gi://Gio';

import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

const IFACE = `<node>
  <interface name="org.qmesh.Test.RemoteAccess">
    <method name="Inhibit"/>
    <method name="Uninhibit"/>
  </interface>
</node>`;

class RemoteAccess {
    Inhibit() {
        global.backend.get_remote_access_controller().inhibit_remote_access();
    }

    Uninhibit() {
        global.backend.get_remote_access_controller().uninhibit_remote_access();
    }
}

export default class RemoteAccessExtension extends Extension {
    enable() {
        this._impl = Gio.DBusExportedObject.wrapJSObject(IFACE, new RemoteAccess());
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
        this._startup = null;
        Gio.bus_unown_name(this._name);
        this._impl.unexport();
        this._impl = null;
    }
}
