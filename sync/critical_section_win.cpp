/*
 * Windows side: each call passes this, whose private base is the system's critical-section record.
 */
#include "sync/critical_section.h"

TCriticalSection::TCriticalSection() { InitializeCriticalSection(this); }

TCriticalSection::~TCriticalSection() { DeleteCriticalSection(this); }

void TCriticalSection::Lock() { EnterCriticalSection(this); }

void TCriticalSection::Unlock() { LeaveCriticalSection(this); }
