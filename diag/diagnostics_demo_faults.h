// The demonstration's named functions, compiled apart with faults translated into exceptions, so
// that the optimiser cannot see through them.
#pragma once

#include <condition_variable>
#include <mutex>

// Throws an EGeneric.
[[noreturn]] void ThrowFromNamedFunction();
// Writes through a null pointer.
void WriteThroughNullPointer();
// Calls itself until the stack runs out; answers a number so that no call is a tail call.
int RecurseForever(int depth);

// Threads wait in ParkThread until ReleaseParkedThreads.
struct TParkingLot {
  std::mutex Mutex;
  std::condition_variable Changed;
  int Parked = 0;
  bool Released = false;
};
void ParkThread(TParkingLot& lot);
void WaitUntilParked(TParkingLot& lot, int count);
void ReleaseParkedThreads(TParkingLot& lot);
