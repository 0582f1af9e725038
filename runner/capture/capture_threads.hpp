// The thread-start hook: the executable's own pthread_create and
// thrd_create (capture_threads.cpp), through which every thread of the
// process starts. What the layers above add to each start, and what they see
// of it, is in thread_start.hpp.
#pragma once

#include <pthread.h>

namespace ryn::runner {

namespace detail {
// Starts a thread through the next pthread_create, past the hook: the new
// thread gets nothing of what the hook gives every other thread (an
// alternate signal stack, a capture target, a test record). For the
// runner's own threads that only wait.
int create_thread_past_hook(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                            void* argument);
}  // namespace detail

// Installed by the command line before a run when capture is on (and stays
// installed): new threads (pthread_create, thrd_create, and everything built
// on them) inherit their creator's capture target.
//
// Defined next to the hook: linking this function links the hook. (Where
// the program's own calls to pthread_create are redirected at link time,
// nothing else would pull it in, and threads that the C++ library starts
// would not go through it.)
void install_capture_inheritance();

}  // namespace ryn::runner
