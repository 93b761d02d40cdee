// Engine process binding: every engine process dies with the server, whatever ends the server
// (a normal exit, a crash, SIGKILL).
//
// On Linux the child-process layer binds each child when it starts it (the child asks the
// kernel for SIGKILL when the thread that started it ends, and the starting thread lives as
// long as the server), so nothing is left to do once the process runs. On Windows this is
// where the engine process joins the server's kill-on-close job object.
#pragma once

namespace image_server::engine {

// Ties the process `pid`, just started, to the server's lifetime. Never fails: a binding that
// cannot be made costs a warning ("Could not bind engine process lifetime to the server: ...")
// and the engine runs unbound.
void bind_child_to_parent(int pid);

}  // namespace image_server::engine
