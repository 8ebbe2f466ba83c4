#!/usr/bin/python3
"""Scriptable TEST Secret Service provider (a stand-in, not a real keyring).

It owns org.freedesktop.secrets on the session bus and serves the calls of the
freedesktop Secret Service API that a client of the store makes, for the cases
that gnome-keyring cannot be made to show: no default collection, the same item
in two collections, locked items behind a prompt that completes or is
dismissed, a stored secret that is not UTF-8, locked default collections, and
a service that refuses the encrypted transfer session.

Usage: test_secret_provider.py SCENARIO.json

The scenario file:
  {
    "default": "login" | null,          # collection named by the alias "default"
    "collections": {"login": {"locked": false}, ...},
    "items": [{"collection": "login", "attributes": {...}, "label": "...",
               "secret_hex": "...", "locked": false}, ...],
    "prompt": "complete" | "dismiss" | "vanish" | "hold",  # how every prompt ends
                                        # (vanish: the provider exits mid-prompt;
                                        # hold: it never ends, "PromptHeld" is
                                        # recorded once the Prompt call is answered)
    "refuse_dh": false,                 # answer NotSupported to the DH algorithm
    "corrupt_secrets": false,           # send secrets that cannot be decrypted
    "prompt_changes": false,            # Delete and CreateItem answer with a prompt
    "item_with_prompt": false,          # CreateItem names the new item's path next to
                                        # its prompt (instead of "/")
    "also_own": "org.example.Name",     # a second bus name served by the same objects
    "shared_leading_zero": false,       # choose the DH private key so that the shared
                                        # value's first byte (of 128) is zero
    "state_out": "/path/state.json"     # where the state is written after each call
  }
The state file holds the items (with secret_hex), the sessions' algorithms,
every method call in order ("calls"), the well-known bus names that method
calls were addressed to ("destinations") and, per DH session, how many leading
zero bytes the shared value had ("dh_leading_zeros"), so a test can tell what
was sent.
When the name is owned, "ready" is printed on standard output.
"""

import json
import os
import secrets
import signal
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SERVICE_IFACE = "org.freedesktop.Secret.Service"
COLLECTION_IFACE = "org.freedesktop.Secret.Collection"
ITEM_IFACE = "org.freedesktop.Secret.Item"
SESSION_IFACE = "org.freedesktop.Secret.Session"
PROMPT_IFACE = "org.freedesktop.Secret.Prompt"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
BASE = "/org/freedesktop/secrets"
DH_ALGORITHM = "dh-ietf1024-sha256-aes128-cbc-pkcs7"

# RFC 2409 Second Oakley Group (1024-bit MODP), generator 2.
MODP1024 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)


class SecretError(dbus.DBusException):
    def __init__(self, name, message):
        super().__init__(message)
        self._dbus_error_name = name


class State:
    def __init__(self, scenario):
        self.scenario = scenario
        self.default = scenario.get("default")
        self.collections = {name: dict(c) for name, c in scenario.get("collections", {}).items()}
        self.items = {}
        self.sessions = {}
        self.calls = []
        self.destinations = []
        self.dh_leading_zeros = []
        self.next_id = 1
        for entry in scenario.get("items", []):
            self.add_item(entry["collection"], entry.get("label", ""), entry["attributes"],
                          bytes.fromhex(entry.get("secret_hex", "")), entry.get("locked", False))

    def add_item(self, collection, label, attributes, secret, locked=False):
        path = "%s/collection/%s/i%d" % (BASE, collection, self.next_id)
        self.next_id += 1
        self.items[path] = {"collection": collection, "label": label, "attributes": dict(attributes),
                            "secret": secret, "locked": locked}
        return path

    def save(self):
        out = self.scenario.get("state_out")
        if not out:
            return
        data = {
            "items": {p: {"collection": i["collection"], "label": i["label"], "attributes": i["attributes"],
                          "secret_hex": i["secret"].hex(), "locked": i["locked"]}
                      for p, i in self.items.items()},
            "sessions": [s["algorithm"] for s in self.sessions.values()],
            "calls": self.calls,
            "destinations": self.destinations,
            "dh_leading_zeros": self.dh_leading_zeros,
        }
        tmp = out + ".tmp"
        with open(tmp, "w") as f:
            json.dump(data, f)
        os.replace(tmp, out)

    def record(self, name):
        self.calls.append(name)
        self.save()


def matches(item_attributes, wanted):
    return all(item_attributes.get(k) == v for k, v in wanted.items())


class Session(dbus.service.Object):
    def __init__(self, bus, path, key):
        super().__init__(bus, path)
        self.key = key

    @dbus.service.method(SESSION_IFACE, in_signature="", out_signature="")
    def Close(self):
        self.remove_from_connection()

    def encrypt(self, plain):
        if self.key is None:
            return b"", plain
        iv = secrets.token_bytes(16)
        padder = padding.PKCS7(128).padder()
        data = padder.update(plain) + padder.finalize()
        enc = Cipher(algorithms.AES(self.key), modes.CBC(iv)).encryptor()
        return iv, enc.update(data) + enc.finalize()

    def decrypt(self, iv, data):
        if self.key is None:
            return data
        dec = Cipher(algorithms.AES(self.key), modes.CBC(iv)).decryptor()
        padded = dec.update(data) + dec.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        return unpadder.update(padded) + unpadder.finalize()


class Prompt(dbus.service.Object):
    def __init__(self, provider, path, on_complete, empty_result):
        super().__init__(provider.bus, path)
        self.provider = provider
        self.on_complete = on_complete
        self.empty_result = empty_result

    @dbus.service.method(PROMPT_IFACE, in_signature="s", out_signature="")
    def Prompt(self, window_id):
        self.provider.state.record("Prompt(%s)" % window_id)
        GLib.idle_add(self.finish)

    @dbus.service.method(PROMPT_IFACE, in_signature="", out_signature="")
    def Dismiss(self):
        self.provider.state.record("Dismiss")
        self.Completed(True, self.empty_result)

    def finish(self):
        if self.provider.state.scenario.get("prompt", "complete") == "hold":
            self.provider.state.record("PromptHeld")
            return False
        if self.provider.state.scenario.get("prompt", "complete") == "vanish":
            self.provider.state.record("PromptVanished")
            os._exit(0)
        if self.provider.state.scenario.get("prompt", "complete") == "dismiss":
            self.provider.state.record("PromptDismissed")
            self.Completed(True, self.empty_result)
        else:
            result = self.on_complete()
            self.provider.state.record("PromptCompleted")
            self.Completed(False, result)
        return False

    @dbus.service.signal(PROMPT_IFACE, signature="bv")
    def Completed(self, dismissed, result):
        pass


class Provider(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, BASE)
        self.bus = bus
        self.state = state
        self.counter = 0
        self.exported = {}
        for name in state.collections:
            self.exported[name] = Collection(self, name)
        for path in state.items:
            self.export_item(path)

    def export_item(self, path):
        self.exported[path] = Item(self, path)

    def new_path(self, kind):
        self.counter += 1
        return "%s/%s/%d" % (BASE, kind, self.counter)

    def session_of(self, path):
        session = self.state.sessions.get(str(path))
        if session is None:
            raise SecretError("org.freedesktop.Secret.Error.NoSession", "no such session")
        return session["object"]

    def prompt(self, on_complete, empty_result):
        path = self.new_path("prompt")
        self.exported[path] = Prompt(self, path, on_complete, empty_result)
        return dbus.ObjectPath(path)

    def is_locked(self, path):
        if path in self.state.items:
            item = self.state.items[path]
            return item["locked"] or self.state.collections[item["collection"]].get("locked", False)
        name = path.rsplit("/", 1)[-1]
        return self.state.collections.get(name, {}).get("locked", False)

    def set_unlocked(self, path):
        if path in self.state.items:
            self.state.items[path]["locked"] = False
            self.state.collections[self.state.items[path]["collection"]]["locked"] = False
        else:
            self.state.collections[path.rsplit("/", 1)[-1]]["locked"] = False

    @dbus.service.method(SERVICE_IFACE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, value):
        self.state.record("OpenSession(%s)" % algorithm)
        path = self.new_path("session")
        if algorithm == "plain":
            session = Session(self.bus, path, None)
            output = dbus.String("", variant_level=1)
        elif algorithm == DH_ALGORITHM and not self.state.scenario.get("refuse_dh", False):
            peer = int.from_bytes(bytes(value), "big")
            while True:
                private = secrets.randbelow(MODP1024 - 3) + 2
                shared = pow(peer, private, MODP1024).to_bytes(128, "big")
                if shared[0] == 0 or not self.state.scenario.get("shared_leading_zero", False):
                    break
            public = pow(2, private, MODP1024)
            self.state.dh_leading_zeros.append(len(shared) - len(shared.lstrip(b"\0")))
            key = HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=b"").derive(shared)
            session = Session(self.bus, path, key)
            pub = public.to_bytes((public.bit_length() + 7) // 8, "big")
            output = dbus.ByteArray(pub, variant_level=1)
        else:
            raise SecretError("org.freedesktop.DBus.Error.NotSupported", "algorithm not supported")
        self.state.sessions[path] = {"algorithm": algorithm, "object": session}
        self.state.save()
        return output, dbus.ObjectPath(path)

    @dbus.service.method(SERVICE_IFACE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        self.state.record("SearchItems")
        unlocked, locked = [], []
        for path, item in self.state.items.items():
            if matches(item["attributes"], attributes):
                (locked if self.is_locked(path) else unlocked).append(dbus.ObjectPath(path))
        return dbus.Array(unlocked, signature="o"), dbus.Array(locked, signature="o")

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        self.state.record("Unlock")
        already = [o for o in objects if not self.is_locked(str(o))]
        pending = [str(o) for o in objects if self.is_locked(str(o))]
        if not pending:
            return dbus.Array(already, signature="o"), dbus.ObjectPath("/")

        def complete():
            for p in pending:
                self.set_unlocked(p)
            self.state.save()
            return dbus.Array([dbus.ObjectPath(p) for p in pending], signature="o", variant_level=1)

        return (dbus.Array(already, signature="o"),
                self.prompt(complete, dbus.Array([], signature="o", variant_level=1)))

    @dbus.service.method(SERVICE_IFACE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        self.state.record("ReadAlias(%s)" % name)
        if name == "default" and self.state.default:
            return dbus.ObjectPath("%s/collection/%s" % (BASE, self.state.default))
        return dbus.ObjectPath("/")

    @dbus.service.method(SERVICE_IFACE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        self.state.record("GetSecrets")
        out = {}
        for path in items:
            out[path] = self.exported[str(path)].secret_struct(session)
        return out

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        self.state.record("Service.Get(%s)" % prop)
        return self.GetAll(interface)[prop]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        paths = [dbus.ObjectPath("%s/collection/%s" % (BASE, n)) for n in self.state.collections]
        return {"Collections": dbus.Array(paths, signature="o")}


class Collection(dbus.service.Object):
    def __init__(self, provider, name):
        super().__init__(provider.bus, "%s/collection/%s" % (BASE, name))
        self.provider = provider
        self.name = name

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        state = self.provider.state
        state.record("Collection.SearchItems(%s)" % self.name)
        found = [dbus.ObjectPath(p) for p, i in state.items.items()
                 if i["collection"] == self.name and matches(i["attributes"], attributes)]
        return dbus.Array(found, signature="o")

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        state = self.provider.state
        if state.collections[self.name].get("locked", False):
            state.record("CreateItem refused (locked)")
            raise SecretError("org.freedesktop.Secret.Error.IsLocked", "collection is locked")
        attributes = dict(properties.get("org.freedesktop.Secret.Item.Attributes", {}))
        label = str(properties.get("org.freedesktop.Secret.Item.Label", ""))
        session = self.provider.session_of(secret[0])
        value = session.decrypt(bytes(secret[1]), bytes(secret[2]))
        content_type = str(secret[3])

        def create():
            if replace:
                for path, item in list(state.items.items()):
                    if item["collection"] == self.name and item["attributes"] == attributes:
                        item["secret"] = value
                        state.record("CreateItem(replaced)")
                        return path
            path = state.add_item(self.name, label, {str(k): str(v) for k, v in attributes.items()}, value)
            self.provider.export_item(path)
            state.record("CreateItem(%s)" % content_type)
            return path

        if state.scenario.get("prompt_changes", False):
            state.record("CreateItem prompt")
            item_path = "/"
            if state.scenario.get("item_with_prompt", False):
                item_path = "%s/collection/%s/i%d" % (BASE, self.name, state.next_id)
            return dbus.ObjectPath(item_path), self.provider.prompt(
                lambda: dbus.ObjectPath(create(), variant_level=1), dbus.ObjectPath("/", variant_level=1))
        return dbus.ObjectPath(create()), dbus.ObjectPath("/")

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        state = self.provider.state
        return {"Locked": dbus.Boolean(state.collections[self.name].get("locked", False)),
                "Label": dbus.String(self.name)}


class Item(dbus.service.Object):
    def __init__(self, provider, path):
        super().__init__(provider.bus, path)
        self.provider = provider
        self.path = path

    def item(self):
        item = self.provider.state.items.get(self.path)
        if item is None:
            raise SecretError("org.freedesktop.Secret.Error.NoSuchObject", "no such item")
        return item

    def secret_struct(self, session_path):
        if self.provider.is_locked(self.path):
            raise SecretError("org.freedesktop.Secret.Error.IsLocked", "item is locked")
        session = self.provider.session_of(session_path)
        iv, value = session.encrypt(self.item()["secret"])
        if self.provider.state.scenario.get("corrupt_secrets", False):
            value = value[:-1]  # no longer whole AES blocks: cannot be decrypted
        return (dbus.ObjectPath(session_path), dbus.ByteArray(iv), dbus.ByteArray(value), "text/plain")

    @dbus.service.method(ITEM_IFACE, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session_path):
        self.provider.state.record("GetSecret")
        return self.secret_struct(session_path)

    @dbus.service.method(ITEM_IFACE, in_signature="(oayays)", out_signature="")
    def SetSecret(self, secret):
        item = self.item()
        if self.provider.is_locked(self.path):
            raise SecretError("org.freedesktop.Secret.Error.IsLocked", "item is locked")
        session = self.provider.session_of(secret[0])
        item["secret"] = session.decrypt(bytes(secret[1]), bytes(secret[2]))
        self.provider.state.record("SetSecret(%s)" % str(secret[3]))

    @dbus.service.method(ITEM_IFACE, in_signature="", out_signature="o")
    def Delete(self):
        self.item()
        state = self.provider.state

        def delete():
            del state.items[self.path]
            state.record("Delete")
            return dbus.String("", variant_level=1)

        if state.scenario.get("prompt_changes", False):
            state.record("Delete prompt")
            return self.provider.prompt(delete, dbus.String("", variant_level=1))
        delete()
        return dbus.ObjectPath("/")

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        item = self.item()
        return {"Locked": dbus.Boolean(self.provider.is_locked(self.path)),
                "Label": dbus.String(item["label"]),
                "Attributes": dbus.Dictionary(item["attributes"], signature="ss")}


def main():
    with open(sys.argv[1]) as f:
        scenario = json.load(f)
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    state = State(scenario)
    provider = Provider(bus, state)
    state.save()

    def note_destination(_connection, message):
        if isinstance(message, dbus.lowlevel.MethodCallMessage):
            destination = message.get_destination()
            if destination and not destination.startswith(":") and destination not in state.destinations:
                state.destinations.append(destination)
                state.save()
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    bus.add_message_filter(note_destination)
    name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)
    other_name = dbus.service.BusName(scenario["also_own"], bus, do_not_queue=True) if scenario.get("also_own") else None
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("ready", flush=True)
    loop.run()
    del provider, name, other_name


if __name__ == "__main__":
    main()
