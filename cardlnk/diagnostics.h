// The library's one channel for what it has to say outside a call's result:
// a configuration that did not load, a machine that did not answer. By
// default one line on stderr; a program may take the lines instead.
#pragma once

#include "cardlnk.h"

#include <string_view>

namespace cardlnk {

// Says one thing: errnum is the errno that applies, or 0; source is what the
// message concerns ("" for the library in general, else, say, "remote rack3"
// or a file's path). On stderr it reads "cardlnk: SOURCE: MESSAGE", escaped.
// Never throws, and leaves errno as it found it.
void Diagnose(int errnum, std::string_view source, std::string_view message) noexcept;

// Where Diagnose sends its messages from now on; a null handler restores stderr.
void SetMessageHandler(CardlnkMessageHandler handler, void *context);

// In a child of fork(): the channel's lock is made anew, since a thread of
// the parent that the child does not have may have held it.
void ResetAfterFork() noexcept;

} // namespace cardlnk
