// A small pool of threads that lend a hand with work the calling thread has
// split up, such as the chunks of one compressed entry.
#pragma once

#include <functional>

// Runs work() on the calling thread and, at the same time, on up to
// `helpers` pooled threads, started on first use and kept for later calls.
// Returns when the call on the calling thread has returned and so has every
// helper that started one. work must be safe to run on several threads at
// once and must return as soon as nothing is left to do: a helper that comes
// late may find nothing left, or may not run it at all. With 0 helpers, or
// when no thread can be started, work runs on the calling thread alone.
// When work raises, on the calling thread or on a helper, the failure passes
// to the caller once every helper that joined has left the job (the calling
// thread's own failure first, else the first helper's).
void RunWithHelpers(const std::function<void()>& work, unsigned helpers);

// Says that a call of RunWithHelpers with `helpers` helpers is likely soon:
// they wake now and wait for it awake a short while (0.2 ms, watching
// without system calls) before they sleep on a condition again, so that none
// is still waking when the work comes. A helper that finished a job stays
// awake as long for the next one.
void PrepareHelpers(unsigned helpers);

// Ends the pooled threads, waiting for a job that runs to finish first; a
// later call of RunWithHelpers or PrepareHelpers starts them again (one that
// comes while they stop starts none). Not to be called from within a job.
void StopHelpers();
