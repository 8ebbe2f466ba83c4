#pragma once

namespace korvane {

// Sets the processor's vector registers to zero. The last copies of secret
// bytes (a reply's text, a key's value) pass through these registers, and
// nothing else clears them: when the dynamic linker binds a library function
// at its first call (lazy binding, also while the process exits), it saves
// them on the stack, where they stay. A program calls this as its last step,
// once every buffer that held a secret has been wiped. On processors other
// than x86-64 and 64-bit ARM it does nothing.
void wipeVectorRegisters() noexcept;

}  // namespace korvane
