/*
 * Starts `work` on a new std::thread and detaches it at once.
 */
#include "TeskSupport/DetachedThread.hpp"

#include <thread>
#include <utility>

namespace tesk {

void startDetachedThread(std::function<void()> work) {
  std::thread(std::move(work)).detach();
}

}  // namespace tesk
