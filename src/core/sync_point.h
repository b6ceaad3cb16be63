// Named pause points for tests of thread interleavings. A place in the
// library that lets a lock go and takes it again, or waits on another
// thread's work, names itself with SDSC_SYNC_POINT("Layer:Place"). A test
// declares which point waits for which ("the listing's query waits at
// Enumeration:QueryAfterRelease until the connect has reached
// Connect:AwaitPortClaim"), so that the same interleaving runs every time,
// without timing sleeps.
//
// The points exist only in the library objects that the tests link (built
// with SDSC_SYNC_POINTS); in the shipped library the macro is nothing.
// Even there, a point costs one relaxed atomic load while no test has
// declared a dependency.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#if defined(SDSC_SYNC_POINTS)
#define SDSC_SYNC_POINT(name) ::sdsc::sync::Reach(name)
// A point of one port among several at the same place: "Scan:Probing:COM7".
#define SDSC_SYNC_POINT_OF(place, item) ::sdsc::sync::ReachOf(place, item)
// Scheduling hooks for a test scheduler that runs one thread at a time (see
// Exploring below). The library's lock wrappers call them in test builds.
#define SDSC_SYNC_WAITING(resource) ::sdsc::sync::Waiting(resource)
#define SDSC_SYNC_RELEASED(resource) ::sdsc::sync::Released(resource)
#define SDSC_SYNC_THREAD_BEGINS() ::sdsc::sync::ThreadBegins()
#define SDSC_SYNC_THREAD_ENDS() ::sdsc::sync::ThreadEnds()
// The platform's thread start: the new thread takes its place in the
// schedule before its starter goes on (see ThreadStarting below).
#define SDSC_SYNC_THREAD_STARTING() ::sdsc::sync::ThreadStarting()
#define SDSC_SYNC_THREAD_NOT_STARTED(token) ::sdsc::sync::ThreadNotStarted(token)
#define SDSC_SYNC_THREAD_BEGINS_AS(token) ::sdsc::sync::ThreadBeginsAs(token)
#define SDSC_SYNC_THREAD_ENDS_RELEASING(resource) ::sdsc::sync::ThreadEndsReleasing(resource)
// A lock just taken: a scheduling point, so that another thread may run
// while this one holds it.
#define SDSC_SYNC_TOOK(resource) ::sdsc::sync::Took(resource)
#else
#define SDSC_SYNC_POINT(name) ((void)0)
#define SDSC_SYNC_POINT_OF(place, item) ((void)0)
#define SDSC_SYNC_WAITING(resource) ((void)0)
#define SDSC_SYNC_RELEASED(resource) ((void)0)
#define SDSC_SYNC_THREAD_BEGINS() ((void)0)
#define SDSC_SYNC_THREAD_ENDS() ((void)0)
#define SDSC_SYNC_THREAD_STARTING() (-1)
#define SDSC_SYNC_THREAD_NOT_STARTED(token) ((void)(token))
#define SDSC_SYNC_THREAD_BEGINS_AS(token) ((void)(token))
#define SDSC_SYNC_THREAD_ENDS_RELEASING(resource) ((void)0)
#define SDSC_SYNC_TOOK(resource) ((void)0)
#endif

namespace sdsc::sync {

// The point named successor waits until the point named predecessor has
// been reached, by any thread, since the dependencies were loaded.
struct Dependency {
  const char* predecessor;
  const char* successor;
};

// Marks the point reached, waking every thread that waits for it, then
// waits for each point that this one depends on. A wait gives up after
// kWaitLimitMs (noted, see WaitsTimedOut) so that a test whose
// interleaving cannot happen fails instead of hanging.
void Reach(const char* name);
// Reach of place, ":" and item.
void ReachOf(const char* place, const char* item);

inline constexpr uint32_t kWaitLimitMs = 20000;

// Tests: replaces the dependencies, forgets every point reached and starts
// noting points. Clear stops it all and wakes every waiting thread.
void LoadDependencies(std::initializer_list<Dependency> dependencies);
void Clear();
// Whether the point has been reached since the dependencies were loaded.
bool Reached(const char* name);
// Waits until the point has been reached; false after kWaitLimitMs.
bool WaitUntilReached(const char* name);
// Whether any point gave up waiting since the dependencies were loaded.
bool WaitsTimedOut();

// A test scheduler that lets one thread run at a time between points needs
// to know when a thread cannot go on. While Exploring() is true, every wait
// inside the library that can block (an in-process lock, a condition, a
// named mutex) is written as "try; if that failed, Waiting(resource); try
// again", and whoever lets a resource go or signals it calls
// Released(resource) afterwards. Threads that the library starts call
// ThreadBegins first and ThreadEnds last. While Exploring() is false the
// wrappers wait as usual and these calls do nothing.
//
// The platform layer's thread start already places each new thread in the
// schedule (ThreadStarting below) and ends it there after its entry
// function returns; a ThreadBegins inside such a thread only nests, and
// its ThreadEnds only ends the nesting.
bool Exploring();
void Waiting(const char* resource);
void Released(const char* resource);
void ThreadBegins();
void ThreadEnds();

// A thread about to be started by a thread of the schedule: the answer is a
// token (-1 when nothing is being explored) that the new thread hands to
// ThreadBeginsAs first thing, so that threads get their numbers in the
// order their starter made them, whatever order the system runs them in.
// ThreadNotStarted takes the token back when the start failed.
int ThreadStarting();
void ThreadNotStarted(int token);
void ThreadBeginsAs(int token);
// Released(resource) and ThreadEnds in one step, with no switch between:
// for a thread whose end others wait for as that resource.
void ThreadEndsReleasing(const char* resource);
// A scheduling point after the calling thread took the resource.
void Took(const char* resource);
// Released(released) and Waiting(resource) in one step, with no switch
// between: a condition's wait, which lets its lock go and waits for a wake
// that no other thread can send before the waiter is counted as waiting.
void WaitingAfterReleasing(const char* released, const char* resource);

// The scheduler. While a schedule runs, exactly one of its threads runs;
// the others wait inside the points above. At every point (a named pause
// point, a resource let go, a wait, a thread's start or end) the strategy
// picks the thread that runs next among those that can go on. A thread in
// Waiting(resource) cannot go on until some thread calls
// Released(resource); a point where no thread can go on but some have not
// ended is a deadlock.
struct Candidate {
  int thread;
  // The schedule's thread that started it (itself for the scenario's own
  // threads): threads of one root are one call's helpers.
  int root;
};

class Strategy {
 public:
  virtual ~Strategy() = default;
  // The thread to run next, one of enabled (ascending numbers). reached is
  // the thread that reached the point (thread -1 at the start), and
  // reachedEnabled whether it can go on (not when it waits or has ended);
  // where names the point.
  virtual int Choose(const std::vector<Candidate>& enabled, const Candidate& reached, bool reachedEnabled,
                     const std::string& where) = 0;
};

// Starts a schedule run by strategy. The calling thread (the test's own)
// is not part of it.
void BeginSchedule(Strategy* strategy);
// A scenario thread about to be started: its number. The thread calls
// ThreadBeginsAs(number) first and ThreadEnds last.
int AddScheduledThread();
// Once every scenario thread has been started: picks the first to run.
void StartSchedule();
// Waits until every thread of the schedule has ended; false when it did not
// within limitMs or a deadlock was met (the threads stay where they are,
// and the program cannot go on safely).
bool AwaitScheduleEnd(uint32_t limitMs);
// Ends the schedule: the points do nothing again.
void EndSchedule();
// What stopped the schedule ("deadlock: ..."), empty when nothing did.
std::string ScheduleFinding();

}  // namespace sdsc::sync
