// Threads that nobody joins, started one way so that a test can make the start fail.
#pragma once

#include <functional>

namespace tesk {

// Starts `work` on a thread of its own that nobody joins; throws std::system_error when no
// thread can be made (out of threads or memory). The services' and the application's seams for
// such threads take one of these; startDetachedThread is the real one. Such a thread may outlive
// the loop of whoever started it: it holds none of that loop's work or executors and gives its
// answer through ThreadAnswer, which the loop's end drops.
using ThreadStarter = std::function<void(std::function<void()> work)>;

// A detached std::thread running `work`.
void startDetachedThread(std::function<void()> work);

}  // namespace tesk
