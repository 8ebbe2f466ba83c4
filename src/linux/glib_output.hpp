#pragma once

// GLib, GIO and libsecret log through one writer. Its default writes debug
// messages (asked for with G_MESSAGES_DEBUG) to standard output, which carries
// only the reply, and warnings to standard error, which is not theirs either;
// GDBus prints its traces (G_DBUS_DEBUG) with g_print. The Linux programs call
// this once before their first bus connection. Fatal messages still abort
// after the writer has run.

#include <glib.h>

#include <mutex>

namespace korvane::linux_backend {

inline void silenceGlibOutput() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_log_set_writer_func([](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
                              nullptr, nullptr);
        g_set_print_handler([](const gchar*) {});
        g_set_printerr_handler([](const gchar*) {});
    });
}

}  // namespace korvane::linux_backend
