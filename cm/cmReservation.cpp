// cmReservation: construction and destruction.
#include "cm/cmReservation.h"

#include "cm/cmMachine.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"

// Logs a reservation's creation and destruction, and ties a machine to a reservation from both
// sides: first the name and index bit here, then the reservation on the machine.
cmReservation::cmReservation() { dprintfx(D_RESERVATION, 0, "RES: A new cmReservation object has been created.\n"); }

cmReservation::~cmReservation() {
  dprintfx(D_RESERVATION, 0, "RES: cmReservation destructor entered for %s.\n", reservation_id().chars());
}

void cmReservation::addMachine(cmMachine* machine) {
  const char* id = reservation_id().chars();
  if (machine == nullptr) {
    dprintfx(D_RESERVATION, 0, "RES: cmReservation::addMachine: reservation %s: cm_machine==NULL\n", id);
    return;
  }
  const char* name = machine->name().chars();
  contextLock();
  Vector<string>& names = reserved_nodes();
  bool named = false;
  // Name and bit are tested separately: a machine whose name is already listed but whose bit is
  // clear still counts as newly attached.
  for (int i = 0; i < names.size() && !named; ++i) named = names[i] == machine->name();
  if (!named) {
    names.insert(machine->name());
    dprintfx(D_RESERVATION, 0, "RES: cmReservation::addMachine: %s has been added to reserved_nodes of reservation %s.\n",
             name, id);
  }
  // Read before the bit is set, so after the unlock it still tells a first call from a repeat,
  // which only resets values.
  bool attached = reservation_bitmap.test(machine->index) != 0;
  if (attached) {
    dprintfx(D_RESERVATION, 0,
             "RES: cmReservation::addMachine: %s (index %d)  was already enqueued to resnodespath of reservation %s.\n",
             name, machine->index, id);
  } else {
    reservation_bitmap[machine->index] = 1;
    dprintfx(D_RESERVATION, 0,
             "RES: cmReservation::addMachine: %s (index %d)  has been enqueued to resnodespath of reservation %s(%s).\n",
             name, machine->index, id, "OK");
  }
  contextUnLock();
  // The reservation's lock is released by now, so this method never holds it together with
  // machine_lock.
  if (!attached) {
    machine->addReservation(this);
    return;
  }
  machine->machine_lock.p();
  machine->resetReservationValues();
  machine->machine_lock.v();
}
