#pragma once

// The bus names, object paths and interfaces of the message bus itself and of
// the freedesktop Secret Service, as korvane-tpm's secret store and the
// storage-protection diagnostics address them.

namespace korvane::dbus {

inline constexpr const char* busDaemonName = "org.freedesktop.DBus";
inline constexpr const char* busDaemonPath = "/org/freedesktop/DBus";
inline constexpr const char* busDaemonInterface = "org.freedesktop.DBus";
inline constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

inline constexpr const char* secretsBusName = "org.freedesktop.secrets";
inline constexpr const char* servicePath = "/org/freedesktop/secrets";
inline constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
inline constexpr const char* collectionInterface = "org.freedesktop.Secret.Collection";
inline constexpr const char* itemInterface = "org.freedesktop.Secret.Item";
inline constexpr const char* promptInterface = "org.freedesktop.Secret.Prompt";

}  // namespace korvane::dbus
