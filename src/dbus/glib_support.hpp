#pragma once

// What the Linux programs share of GLib: owners for its reference-counted
// and allocated values, and the switch that keeps its own output away from
// the programs' standard streams.

#include "core/owned.hpp"

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <mutex>

namespace korvane::dbus {

template <typename T>
using ObjectPtr = Owned<T, g_object_unref>;
using VariantPtr = Owned<GVariant, g_variant_unref>;
using ErrorPtr = Owned<GError, g_error_free>;
// What GLib hands over to be released with g_free: a text, or the bare array
// of a shallow copy such as g_variant_get_objv's.
using CharPtr = Owned<gchar, g_free>;
template <typename T>
using GFreePtr = Owned<T, g_free>;
using MainContextPtr = Owned<GMainContext, g_main_context_unref>;

// Makes a private main context the thread default for the lifetime of the
// guard, so that callbacks of what is started meanwhile are dispatched only
// where we wait for them. What is still pending is dispatched on the way out.
class MainContextGuard {
public:
    // A new context.
    MainContextGuard() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    // A context that something else keeps as well, to wait there again.
    explicit MainContextGuard(GMainContext* context) : context_(g_main_context_ref(context)) {
        g_main_context_push_thread_default(context_);
    }
    ~MainContextGuard() {
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    MainContextGuard(const MainContextGuard&) = delete;
    MainContextGuard& operator=(const MainContextGuard&) = delete;
    GMainContext* get() const noexcept { return context_; }

private:
    GMainContext* context_;
};

// GLib and GIO log through one writer. Its default writes debug
// messages (asked for with G_MESSAGES_DEBUG) to standard output, which carries
// only the reply, and warnings to standard error, which is not theirs either;
// GDBus prints its traces (G_DBUS_DEBUG) with g_print. The Linux programs call
// this once before their first bus connection. Fatal messages still abort
// after the writer has run.
inline void silenceGlibOutput() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_log_set_writer_func([](GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; },
                              nullptr, nullptr);
        g_set_print_handler([](const gchar*) {});
        g_set_printerr_handler([](const gchar*) {});
    });
}

}  // namespace korvane::dbus
