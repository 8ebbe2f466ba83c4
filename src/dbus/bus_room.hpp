#pragma once

// Whether the process still has the descriptors, the memory and the threads
// that a GDBus connection takes. GLib cannot report a shortage of any of
// them: it ends the process (g_error when it cannot create a main context's
// wake-up descriptor or a thread, abort when an allocation fails), and a GIO
// task whose thread cannot be started never completes. The Linux programs
// therefore ask before their first GLib call of a connection and answer with
// their own error when the room is not there.

#include <cstddef>
#include <optional>
#include <string_view>

namespace korvane::dbus {

// Lets every thread of the process allocate from the one heap of the main
// thread. By default glibc gives each further thread that allocates a heap of
// its own and reserves 64 MiB of address space for it, so the threads of a
// connection would take up to three such reservations that no check could
// foresee and GLib would abort on the first allocation that no longer fits.
// With one heap, the room of a connection is its thread stacks and a few
// MiB. Called first thing in the Linux programs, before any thread exists.
void keepOneMallocArena() noexcept;

// Nothing when a connection and its calls have room; otherwise a short
// English description of what is short.
std::optional<std::string_view> missingBusRoom() noexcept;

// The private writable memory (address space and data) of the threads that
// GLib starts for a connection, each with a stack of `stackBytes` and a guard
// of `guardBytes`, and of the heap beside them. Saturates at the largest
// size: a stack limit too large for the threads ever to start asks for more
// room than there is.
std::size_t busMemory(std::size_t stackBytes, std::size_t guardBytes) noexcept;

}  // namespace korvane::dbus
