// Boost.Context's ucontext fibers, which the sanitizer builds use so that
// the sanitizers follow each switch, keep the running fiber's record in a
// per-thread pointer whose accessor the Boost.Context library defines only
// when it was itself built for ucontext. Debian builds it for fcontext, so
// the accessor is defined here for those builds.
#if defined(BOOST_USE_UCONTEXT)

#include <boost/context/fiber.hpp>

namespace boost::context::detail {

fiber_activation_record*& fiber_activation_record::current() noexcept {
  // Each thread starts out in its own context, which a default-built record
  // stands for; the pointer then names whichever record runs.
  struct PerThread {
    fiber_activation_record own;
    fiber_activation_record* running = &own;
  };
  thread_local PerThread thread;
  return thread.running;
}

}  // namespace boost::context::detail

#endif
