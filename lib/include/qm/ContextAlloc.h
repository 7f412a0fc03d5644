// The allocation hooks through which decoding makes shared objects.
//
// A decoded context of sub_type n is made by the maker registered for n, so that a program
// receives its own subclass (the central manager's machines, the schedd's jobs). The model
// classes register a maker for their sub_type that calls the class's own hook when a daemon set
// one (Job::_allocFcn for 30, Step::_allocFcn for 50, Machine::_allocFcn for 6 ...) and makes the
// plain class otherwise. Context::allocate_context(n) calls the maker; without one, 17 makes a
// plain Context and every other sub_type is refused (null).
//
// Registration happens while the process has one thread (static initialisation or the start of
// main); lookups may come from any thread afterwards.
#ifndef QM_CONTEXTALLOC_H
#define QM_CONTEXTALLOC_H

class Context;

typedef Context* (*ContextAllocFcn)();

// The highest sub_type that can have a maker.
constexpr int QM_MAX_SUB_TYPE = 255;

// Registers the maker for sub_type (a null maker removes it); answers the one it replaces. A
// sub_type outside 0..QM_MAX_SUB_TYPE registers nothing and answers null.
ContextAllocFcn register_context_alloc(int sub_type, ContextAllocFcn maker);
// The maker registered for sub_type, or null.
ContextAllocFcn context_alloc_for(int sub_type);

#endif
