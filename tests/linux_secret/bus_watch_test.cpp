// The owners of a signal subscription and of a name watch, on the harness's
// session bus: while an owner lives its callback runs, and once it is gone
// nothing reaches the callback's data any more. A prompt's wait hands them a
// pointer into its own stack frame.
#include "dbus/bus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

namespace korvane::dbus {
namespace {

constexpr const char* testInterface = "org.example.KorvaneTest";
constexpr const char* testPath = "/org/example/KorvaneTest";

void countSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer count) {
    ++*static_cast<int*>(count);
}

void countVanished(GDBusConnection*, const gchar*, gpointer count) { ++*static_cast<int*>(count); }

void emitPing(const BusConnection& emitter) {
    g_dbus_connection_emit_signal(emitter.get(), nullptr, testPath, testInterface, "Ping", nullptr, nullptr);
    g_dbus_connection_flush_sync(emitter.get(), nullptr, nullptr);
}

// Iterates `context` until `done` holds; false after ten seconds.
bool iterateUntil(GMainContext* context, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(context, FALSE);
    }
    return true;
}

TEST(BusWatchOwners, CallbacksStopWithTheOwner) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(address, nullptr) << "runs inside tests/harness/session-bus.sh";
    auto bus = BusConnection::open(address);
    ASSERT_TRUE(bus) << bus.error().description;
    auto emitter = BusConnection::open(address);
    ASSERT_TRUE(emitter) << emitter.error().description;
    const std::string sender = g_dbus_connection_get_unique_name(emitter->get());

    int ownedSignals = 0;
    int ownedVanished = 0;
    int witnessSignals = 0;
    int witnessVanished = 0;
    MainContextGuard context(bus->context());
    // Owners that live to the end of the test: they show that the signal and
    // the name's end did reach this connection.
    const SignalSubscription witnessSubscription(*bus, sender.c_str(), testInterface, "Ping", testPath, countSignal,
                                                 &witnessSignals);
    const NameWatch witnessWatch(*bus, sender.c_str(), countVanished, &witnessVanished);
    {
        const SignalSubscription subscription(*bus, sender.c_str(), testInterface, "Ping", testPath, countSignal,
                                              &ownedSignals);
        const NameWatch watch(*bus, sender.c_str(), countVanished, &ownedVanished);
        emitPing(*emitter);
        ASSERT_TRUE(iterateUntil(context.get(), [&] { return ownedSignals == 1 && witnessSignals == 1; }));
    }
    emitPing(*emitter);
    g_dbus_connection_close_sync(emitter->get(), nullptr, nullptr);  // the sender leaves the bus
    ASSERT_TRUE(iterateUntil(context.get(), [&] { return witnessSignals == 2 && witnessVanished == 1; }));
    // Whatever the same messages queued for the ended owners would run now.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    EXPECT_EQ(ownedSignals, 1);
    EXPECT_EQ(ownedVanished, 0);
}

}  // namespace
}  // namespace korvane::dbus
