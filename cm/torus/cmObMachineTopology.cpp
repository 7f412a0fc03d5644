// The torus machine's topology as placement reads it: the links between switches, base
// partitions and wires; the order of the base partitions along the cables; the wire index of
// every line; the shapes by size with their rotations; the candidate wirings per connection,
// dimension and size; and the box test of one wiring per dimension.
#include <stdint.h>

#include <algorithm>
#include <deque>
#include <string>

#include "cmObMachine.h"
#include "cmObWiring.h"
#include "qm/Log.h"
#include "qm/ResourceAmountTime.h"

namespace {

const char kCheckSolution[] = "int cmObMachine::check_solution(cmObWiring&, cmObWiring&, cmObWiring&)";

// A null component counts as no switch. The helpers below cast what passes this test to cmObSwitch
// and treat any other non-null component as a base partition, so a third kind of component would
// be cast wrongly.
bool is_switch(const Context* component) {
  return component != nullptr && const_cast<Context*>(component)->sub_type() == 131;
}

int coordinate(const Size3D& loc, ob_switch_dimension_t dim) {
  return dim == OB_DIM_X ? loc.x : dim == OB_DIM_Y ? loc.y : loc.z;
}

int side(const Size3D& size, ob_switch_dimension_t dim) { return coordinate(size, dim); }

// Null for a wire that ends at a base partition or is not linked yet. The searches use this to
// follow switch-to-switch cables and pass over the wires into base partitions.
cmObSwitch* to_switch(const cmObWire* wire) {
  return is_switch(wire->toComponent) ? static_cast<cmObSwitch*>(wire->toComponent) : nullptr;
}

cmObSwitch* from_switch(const cmObWire* wire) {
  return is_switch(wire->fromComponent) ? static_cast<cmObSwitch*>(wire->fromComponent) : nullptr;
}

// Whether the switch has an outgoing wire to the other switch.
bool cabled(const cmObSwitch* from, const cmObSwitch* to) {
  // The direction counts: a cable one way says nothing about the way back, so a two-way link takes
  // two calls with the arguments swapped.
  if (from == nullptr || to == nullptr) return false;
  for (const cmObWire* wire : from->outWires) {
    if (to_switch(wire) == to) return true;
  }
  return false;
}

// The set positions of a mask, ascending.
std::vector<int> set_positions(const std::vector<bool>& mask) {
  std::vector<int> positions;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i]) positions.push_back(static_cast<int>(i));
  }
  return positions;
}

const char* component_kind(const Context* component) { return is_switch(component) ? "switch" : "BP"; }

const string& component_id(const Context* component) {
  static const string none;
  if (component == nullptr) return none;
  if (is_switch(component)) return static_cast<const cmObSwitch*>(component)->id;
  return static_cast<const cmObBP*>(component)->id;
}

// The debug dump of one wire-index table.
void printWireIndex(std::vector<cmObWire*>** table, int outer, int inner, const char* name) {
  for (int a = 0; a < outer; ++a) {
    for (int b = 0; b < inner; ++b) {
      const std::vector<cmObWire*>& line = table[a][b];
      for (size_t i = 0; i < line.size(); ++i) {
        dprintfx(D_FULLDEBUG, 0, "OB: wireIndexToWire_%s[%d][%d][%d]=%s\n", name, a, b, static_cast<int>(i),
                 line[i]->id.chars());
      }
    }
  }
}

}  // namespace

// --- Linking --------------------------------------------------------------------------------------

int cmObMachine::wireBPsAndSwitches() {
  // Links in two passes, switches to BPs and then wires to both, and stops at the first bad entry:
  // 1 for an unknown id, 4 for ends that may not be joined. Links made before a failure stay. The
  // lists are appended to and not cleared here, so a second run over the same objects would enter
  // them twice.
  UiListCursor cursor = nullptr;
  for (ObSwitch* item = switchList.next(cursor); item != nullptr; item = switchList.next(cursor)) {
    cmObSwitch* a_switch = static_cast<cmObSwitch*>(item);
    cmObBP** bp = bpTable.find(a_switch->bpId);
    if (bp == nullptr) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - bp %s assigned to switch %s is not found in bp hash.\n",
               a_switch->bpId.chars(), a_switch->id.chars());
      return 1;
    }
    a_switch->bp = *bp;
    (*bp)->switches.push_back(a_switch);
    dprintfx(D_FULLDEBUG, 0, "OB: wireBPsAndSwitches() switch %s assigned to BP %s\n", a_switch->id.chars(),
             (*bp)->id.chars());
  }
  // Switches are looked up first, so an id present in both tables names the switch.
  auto resolve = [this](const string& id) -> Context* {
    if (cmObSwitch** a_switch = switchTable.find(id)) return *a_switch;
    if (cmObBP** bp = bpTable.find(id)) return *bp;
    return nullptr;
  };
  cursor = nullptr;
  for (ObWire* item = wireList.next(cursor); item != nullptr; item = wireList.next(cursor)) {
    cmObWire* wire = static_cast<cmObWire*>(item);
    Context* from = resolve(wire->fromComponentId);
    if (from == nullptr) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - wire's %s fromComponentId %s is not found in bp/switch hash.\n",
               wire->id.chars(), wire->fromComponentId.chars());
      return 1;
    }
    Context* to = resolve(wire->toComponentId);
    if (to == nullptr) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - wire's %s toComponentId %s is not found in bp/switch hash.\n",
               wire->id.chars(), wire->toComponentId.chars());
      return 1;
    }
    // Cables between switches stay within one dimension. The cycle and path searches rely on this:
    // they follow outgoing cables without looking at the dimension again.
    if (is_switch(from) && is_switch(to)) {
      cmObSwitch* a = static_cast<cmObSwitch*>(from);
      cmObSwitch* b = static_cast<cmObSwitch*>(to);
      if (a->dimension != b->dimension) {
        dprintfx(D_ALWAYS, 0,
                 "OB: ERROR - Inconsistent data. Wire %s connects switch=%s dim=%d to switch=%s dim=%d of different "
                 "dimensions.\n",
                 wire->id.chars(), a->id.chars(), static_cast<int>(a->dimension), b->id.chars(),
                 static_cast<int>(b->dimension));
        return 4;
      }
    }
    if (!is_switch(from) && !is_switch(to)) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Inconsistent data. Wire %s connects BP %s to BP %s. Illegal to connect two BPs.\n",
               wire->id.chars(), wire->fromComponentId.chars(), wire->toComponentId.chars());
      return 4;
    }
    // The wire is entered at its ends only after the checks have passed, so a rejected wire is in
    // no outWires or inWires list.
    wire->fromComponent = from;
    if (is_switch(from)) {
      static_cast<cmObSwitch*>(from)->outWires.push_back(wire);
    } else {
      static_cast<cmObBP*>(from)->outWires.push_back(wire);
    }
    wire->toComponent = to;
    if (is_switch(to)) {
      static_cast<cmObSwitch*>(to)->inWires.push_back(wire);
    } else {
      static_cast<cmObBP*>(to)->inWires.push_back(wire);
    }
    dprintfx(D_FULLDEBUG, 0, "OB: wireBPsAndSwitches() wire %s goes from %s %s to %s %s\n", wire->id.chars(),
             component_kind(from), component_id(from).chars(), component_kind(to), component_id(to).chars());
  }
  return 0;
}

// --- Base-partition order -------------------------------------------------------------------------

bool cmObMachine::SWinSWs(const cmObSwitch* a_switch, cmObSwitch* const* first, cmObSwitch* const* last) {
  return std::find(first, last, a_switch) != last;
}

// Depth-first search with backtracking for a closed tour of n switches along outgoing cables.
// order[0] to order[depth] hold the path so far, and a negative depth starts it at the switch of
// BPs[0]. Returns 0 with order filled, or 1 when there is no tour; order then holds leftovers of
// failed attempts.
int cmObMachine::computeBPOrderCycle(ob_switch_dimension_t dim, int n, cmObSwitch** order, int depth) {
  if (depth < 0) {
    order[0] = BPs[0] != nullptr ? BPs[0]->getSwitch(dim) : nullptr;
    if (order[0] == nullptr) return 1;
    depth = 0;
  }
  // With n places filled, the path counts only if a cable leads from the last switch back to the
  // first. A single switch is a tour without any cable.
  if (depth == n - 1) {
    if (n == 1) return 0;
    return cabled(order[n - 1], order[0]) ? 0 : 1;
  }
  for (cmObWire* wire : order[depth]->outWires) {
    cmObSwitch* next = to_switch(wire);
    if (next == nullptr || SWinSWs(next, order, order + depth + 1)) continue;
    // A failed branch needs no undoing, because the next candidate overwrites the same place.
    order[depth + 1] = next;
    if (computeBPOrderCycle(dim, n, order, depth + 1) == 0) return 0;
  }
  return 1;
}

int cmObMachine::computeBPOrderXOrder(ob_switch_dimension_t dim, int n, cmObSwitch** order) {
  int rc = computeBPOrderCycle(dim, n, order, -1);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - computeBPOrderXOrder() cycle not detected at dim=%d, err=%d\n",
             static_cast<int>(dim), rc);
    return rc;
  }
  bool ok = n <= 1;
  if (n >= 2) {
    for (int i = 0; i < n; ++i) {
      if (cabled(order[i], order[(i + 1) % n])) {
        ok = true;
        std::rotate(order, order + i, order + n);
        break;
      }
    }
  }
  // Place j of the tour lies opposite place n + 1 - j, and the two must be cabled in both
  // directions. For n = 8 the pairs are 2 with 7 and 3 with 6; for n of 5 or less there is no pair
  // to check.
  for (int j = 2; ok && j < n / 2; ++j) {
    if (!cabled(order[j], order[n + 1 - j]) || !cabled(order[n + 1 - j], order[j])) ok = false;
  }
  if (!ok) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - computeBPOrderXOrder() OB split wires incorrectly configured.\n");
    return 1;
  }
  // Interleaves the two halves of the tour so that opposite switches become neighbours: for n = 8
  // the tour places come out as 0, 1, 7, 2, 6, 3, 5, 4. The copy is needed because order is
  // overwritten while the tour is still being read.
  if (n >= 3) {
    std::vector<cmObSwitch*> cycle(order, order + n);
    for (int m = 1; m <= n / 2; ++m) {
      order[2 * m - 2] = cycle[(n - m + 1) % n];
      order[2 * m - 1] = cycle[m];
    }
    // An odd n leaves one place over after the pairs: for n = 5 the loop gives 0, 1, 4, 2 and this
    // line adds 3.
    if (n % 2 == 1) order[n - 1] = cycle[(n + 1) / 2];
  }
  return 0;
}

// Moves whole planes of BPs along one dimension: position i of the new grid takes the plane that
// stood where the BP of order[i] is now. The other two dimensions keep their identity maps. An
// order that is no permutation returns 1 before anything is changed.
int cmObMachine::applyBPOrder(cmObSwitch** order, ob_switch_dimension_t dim) {
  const int sides[3] = {machineSize.x, machineSize.y, machineSize.z};
  std::vector<int> map[3];
  for (int d = 0; d < 3; ++d) {
    map[d].resize(sides[d]);
    for (int i = 0; i < sides[d]; ++i) map[d][i] = i;
  }
  // The order must name every position of the dimension once.
  int n = sides[dim];
  std::vector<bool> named(n, false);
  bool complete = true;
  for (int i = 0; i < n; ++i) {
    cmObBP* bp = order[i] != nullptr ? order[i]->bp : nullptr;
    int p = bp != nullptr ? coordinate(bp->loc, dim) : -1;
    // n distinct positions between 0 and n - 1 make a permutation, so the range and duplicate
    // tests together ensure that no plane is lost or copied.
    if (p < 0 || p >= n || named[p]) {
      complete = false;
      break;
    }
    named[p] = true;
    map[dim][i] = p;
  }
  if (!complete) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - applyBPOrder() BP structure missing BP. Perhaps order[] is corrupt\n");
    return 1;
  }
  int total = volume();
  // The new grid is built aside, because the old arrangement must stay readable until the last
  // place has been filled.
  std::vector<cmObBP*> arranged(total, nullptr);
  for (int z = 0; z < machineSize.z; ++z) {
    for (int y = 0; y < machineSize.y; ++y) {
      for (int x = 0; x < machineSize.x; ++x) {
        arranged[x + machineSize.x * y + machineSize.x * machineSize.y * z] = bpAt(map[0][x], map[1][y], map[2][z]);
      }
    }
  }
  for (int i = 0; i < total; ++i) {
    cmObBP* bp = arranged[i];
    BPs[i] = bp;
    // Undoes the index formula used above. On a 4x2x2 machine i = 13 gives x = 13 % 4 = 1, y = 3 %
    // 2 = 1 and z = 13 / 8 = 1, and 1 + 4 + 8 is 13 again.
    bp->loc = Size3D{i % machineSize.x, (i / machineSize.x) % machineSize.y, i / (machineSize.x * machineSize.y)};
    // rm_loc stays as it is when a BP moves, so the table entry found through it must be pointed
    // at the BP's new index.
    int rm_index = locationIndex(bp->rm_loc.x, bp->rm_loc.y, bp->rm_loc.z);
    if (rm_index >= 0) rmToQMloc[rm_index] = i;
  }
  return 0;
}

// In X the interleaved order is tried first and the plain cycle is the fallback. The second search
// starts again from BPs[0], so it does not depend on what the first left in order. Without a cycle
// the grid keeps its present order in this dimension.
int cmObMachine::orderBPsRelativeToTopology(ob_switch_dimension_t dim) {
  int n = side(machineSize, dim);
  std::vector<cmObSwitch*> order(n > 0 ? n : 1, nullptr);
  int rc = 0;
  if (dim == OB_DIM_X) {
    rc = computeBPOrderXOrder(dim, n, order.data());
    if (rc != 0) rc = computeBPOrderCycle(dim, n, order.data(), -1);
  } else {
    rc = computeBPOrderCycle(dim, n, order.data(), -1);
  }
  if (rc != 0) return rc;
  dprintfx(D_ALWAYS, 0, "OB: orderBPsRelativeToTopology dim=%d dim_size=%d\n", static_cast<int>(dim), n);
  for (int i = 0; i < n; ++i) {
    dprintfx(D_ALWAYS, 0, "OB: switch=%s bp=%s\n", order[i]->id.chars(),
             order[i]->bp != nullptr ? order[i]->bp->id.chars() : "");
  }
  applyBPOrder(order.data(), dim);
  return 0;
}

// The dimensions build on one another: each search sees the grid as the previous one left it. A
// dimension without a cycle does not stop the others, and the result is 0 either way.
int cmObMachine::orderBPsRelativeToTopology() {
  for (ob_switch_dimension_t dim : {OB_DIM_X, OB_DIM_Y, OB_DIM_Z}) orderBPsRelativeToTopology(dim);
  return 0;
}

// --- Wire index -----------------------------------------------------------------------------------

void cmObMachine::insertWireToWireIndex(cmObWire* wire, std::vector<cmObWire*>& line) {
  auto at = std::lower_bound(line.begin(), line.end(), wire, [](const cmObWire* a, const cmObWire* b) { return *a < *b; });
  line.insert(at, wire);
}

// Needs linked wires and final positions, so it belongs after wireBPsAndSwitches and the ordering:
// a BP moved later would leave its wires filed under the old line. The tables are not cleared
// here, and a second run would insert the same wires again.
void cmObMachine::computeWireIndices() {
  // A line is named by the two coordinates it does not run along: X by y and z, Y by x and z, Z by
  // x and y. lineWire must read the tables with the same subscripts.
  auto line_of = [this](ob_switch_dimension_t dim, const Size3D& loc) -> std::vector<cmObWire*>* {
    switch (dim) {
      case OB_DIM_X: return &wireIndexToWire_X[loc.y][loc.z];
      case OB_DIM_Y: return &wireIndexToWire_Y[loc.x][loc.z];
      case OB_DIM_Z: return &wireIndexToWire_Z[loc.x][loc.y];
      default: return nullptr;
    }
  };
  for (int i = 0; i < volume(); ++i) {
    cmObBP* bp = BPs[i];
    for (cmObSwitch* a_switch : bp->switches) {
      std::vector<cmObWire*>* line = line_of(a_switch->dimension, bp->loc);
      if (line == nullptr) continue;
      // Outgoing wires suffice: a wire leaves exactly one component, so it is entered once, while
      // taking the incoming ones too would double it.
      for (cmObWire* wire : a_switch->outWires) insertWireToWireIndex(wire, *line);
    }
    for (cmObWire* wire : bp->outWires) {
      std::vector<cmObWire*>* line = line_of(wire->obDimension(), bp->loc);
      if (line != nullptr) insertWireToWireIndex(wire, *line);
    }
  }
  // Numbering waits until the wires are all in, because an insertion shifts those behind it.
  auto number = [](std::vector<cmObWire*>** table, int outer, int inner) {
    for (int a = 0; a < outer; ++a) {
      for (int b = 0; b < inner; ++b) {
        for (size_t i = 0; i < table[a][b].size(); ++i) table[a][b][i]->wireIndex = static_cast<int>(i);
      }
    }
  };
  number(wireIndexToWire_X, machineSize.y, machineSize.z);
  number(wireIndexToWire_Y, machineSize.x, machineSize.z);
  number(wireIndexToWire_Z, machineSize.x, machineSize.y);
  if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
    printWireIndex(wireIndexToWire_X, machineSize.y, machineSize.z, "X");
    printWireIndex(wireIndexToWire_Y, machineSize.x, machineSize.z, "Y");
    printWireIndex(wireIndexToWire_Z, machineSize.x, machineSize.y, "Z");
  }
}

// --- Shapes ---------------------------------------------------------------------------------------

void cmObMachine::computeSizeToShapes() {
  // Shapes are listed with ascending sides against the sorted machine sides, so the rotations of
  // one shape appear once, under their volume. On a 4x2x2 machine size 4 gets 1x1x4 and 1x2x2. The
  // table needs an entry for volume() itself.
  int sides[3] = {machineSize.x, machineSize.y, machineSize.z};
  std::sort(sides, sides + 3);
  for (int i = 1; i <= sides[0]; ++i) {
    for (int j = i; j <= sides[1]; ++j) {
      for (int k = j; k <= sides[2]; ++k) sizeToShapes[i * j * k].push_back(Size3D{i, j, k});
    }
  }
  // A size that no box matches borrows the shapes of the next larger size. Going downward carries
  // them across several gaps: on a 4x2x2 machine sizes 11, 10 and 9 all end up with the 2x2x3 of
  // size 12. The whole machine fills the top entry, so there is something to borrow from.
  for (int s = volume() - 1; s >= 0; --s) {
    if (sizeToShapes[s].empty()) sizeToShapes[s] = sizeToShapes[s + 1];
  }
}

// Tries the six ways to turn the shape and appends those that fit and are not in out yet. Equal
// sides give equal candidates, so a cube adds at most one entry and 1x1x4 at most three. An
// orientation that does not fit is recorded as a reason.
void cmObMachine::addValidRotationsOf(const Size3D& shape, std::vector<Size3D>& out) {
  const Size3D candidates[6] = {{shape.x, shape.y, shape.z}, {shape.x, shape.z, shape.y}, {shape.y, shape.z, shape.x},
                                {shape.y, shape.x, shape.z}, {shape.z, shape.x, shape.y}, {shape.z, shape.y, shape.x}};
  for (const Size3D& c : candidates) {
    bool present = std::any_of(out.begin(), out.end(),
                               [&](const Size3D& o) { return o.x == c.x && o.y == c.y && o.z == c.z; });
    if (present) continue;
    if (c.x <= machineSize.x && c.y <= machineSize.y && c.z <= machineSize.z) {
      out.push_back(c);
      continue;
    }
    string reason;
    dprintfToBuf(reason, D_NOHEADER, "shape %dx%dx%d does not fit machine %dx%dx%d.\n", c.x, c.y, c.z, machineSize.x,
                 machineSize.y, machineSize.z);
    dprintfx(D_FULLDEBUG, 0, "OB: addValidRotationsOf: %s", reason.chars());
    addObReason(reason);
  }
}

// A y or z side that spans the machine weighs most, then a side of 1, then the sum of y and z. On
// an 8x4x4 machine 2x4x1 scores 10000000 + 1000000 + 5000 - 8 + 999 = 11005991, and 4x1x2 scores
// 1003991. Rotations of one shape share the volume term, so it does not separate them.
int32_t shape_compare_rot_pref::getScore(const Size3D& shape) const {
  const int32_t q = shape.y;
  const int32_t r = shape.z;
  const int32_t p = shape.x;
  int32_t score = 0;
  score += 10000000 * (q == machine.machineSize.y ? 1 : 0);
  score += 10000000 * (r == machine.machineSize.z ? 1 : 0);
  score += 1000000 * (q == 1 ? 1 : 0);
  score += 1000000 * (r == 1 ? 1 : 0);
  score += 1000 * (q + r);
  score -= p * q * r;
  score += 999;
  return score;
}

void cmObMachine::sortShapesByRotationPreference(std::vector<Size3D>& shapes) {
  shape_compare_rot_pref compare(*this);
  std::sort(shapes.begin(), shapes.end(), compare);
}

// --- Wirings --------------------------------------------------------------------------------------

namespace {

// The base partition of the origin line of the dimension at the position.
cmObBP* origin_bp(cmObBP* const* bps, const Size3D& size, ob_switch_dimension_t dim, int position) {
  // Neighbours on the line are 1 apart in X, size.x in Y and size.x * size.y in Z: on a 4x2x2
  // machine position 1 in Z is bps[8].
  switch (dim) {
    case OB_DIM_X: return bps[position];
    case OB_DIM_Y: return bps[size.x * position];
    default: return bps[size.x * size.y * position];
  }
}

}  // namespace

// A path may pass a switch again but may not reuse a cable. This bounds the length of a path, and
// so the search in findWiring comes to an end.
bool findWiring_ContainsWire(const std::vector<cmObWire*>& path, const cmObWire* wire) {
  return std::find(path.begin(), path.end(), wire) != path.end();
}

// A path solves the mask if it runs from the first BP's switch to the last BP's switch and touches
// each set position on the way. It may pass through positions outside the mask; these are not
// marked, so covered can still equal the mask.
bool findWiring_CheckSolution(const std::vector<cmObWire*>& path, const std::vector<bool>& mask, cmObBP* first,
                              cmObBP* last) {
  if (path.empty()) return false;
  cmObSwitch* start = from_switch(path.front());
  if (start == nullptr) return false;
  ob_switch_dimension_t dim = start->dimension;
  if (start != first->getSwitch(dim) || to_switch(path.back()) != last->getSwitch(dim)) return false;
  std::vector<bool> covered(mask.size(), false);
  auto cover = [&](const cmObSwitch* a_switch) {
    if (a_switch == nullptr || a_switch->bp == nullptr) return;
    int p = coordinate(a_switch->bp->loc, dim);
    if (p >= 0 && p < static_cast<int>(mask.size()) && mask[p]) covered[p] = true;
  };
  cover(start);
  for (const cmObWire* wire : path) cover(to_switch(wire));
  return covered == mask;
}

// Completes the cables with the wires between BPs and their switches. For positions 0 and 1 as a
// torus, the path 0 to 1 to 0 gives BP 0 to switch, cable, switch to BP 1, BP 1 to switch, cable,
// switch to BP 0. As a mesh from 0 to 1 it ends after the third wire.
void findWiring_PostProcess(const std::vector<cmObWire*>& path, std::vector<cmObWire*>& out, ob_switch_dimension_t dim,
                            ob_connection_t connection, const std::vector<bool>& mask, cmObBP* first, cmObBP*) {
  auto append = [&out](cmObWire* wire) {
    if (wire != nullptr) out.push_back(wire);
  };
  // The path is empty when findWiring needed no search. A torus of one BP still takes that BP's
  // two own wires; a mesh takes none.
  if (path.empty()) {
    if (connection == OB_TORUS) {
      append(first->toSwitchWire(dim));
      append(first->fromSwitchWire(dim));
    }
    return;
  }
  // A switch can be passed more than once, so these remember which BPs already have their wire to
  // the switch and which their wire from it.
  std::vector<bool> linked_in(mask.size(), false);
  std::vector<bool> linked_out(mask.size(), false);
  auto member = [&](const cmObSwitch* a_switch) -> int {
    if (a_switch == nullptr || a_switch->bp == nullptr) return -1;
    int p = coordinate(a_switch->bp->loc, dim);
    return p >= 0 && p < static_cast<int>(mask.size()) && mask[p] ? p : -1;
  };
  for (cmObWire* wire : path) {
    cmObSwitch* from = from_switch(wire);
    int p = member(from);
    if (p >= 0 && !linked_in[p]) {
      append(from->bp->toSwitchWire(dim));
      linked_in[p] = true;
    }
    out.push_back(wire);
    cmObSwitch* to = to_switch(wire);
    int q = member(to);
    if (q >= 0 && !linked_out[q]) {
      append(to->bp->fromSwitchWire(dim));
      linked_out[q] = true;
    }
  }
}

// Searches on the line through the origin; check_solution later applies the result to parallel
// lines by wire index. Returns 0 with the wires appended to out, or 1 with out untouched, also
// when the first BP has no switch in this dimension.
int cmObMachine::findWiring(ob_switch_dimension_t dim, ob_connection_t connection, const std::vector<bool>& mask,
                            std::vector<cmObWire*>& out) {
  int first = 0;
  int last = 0;
  getFirstAndLastBP(connection, mask, first, last);
  cmObBP* first_bp = origin_bp(BPs, machineSize, dim, first);
  cmObBP* last_bp = origin_bp(BPs, machineSize, dim, last);
  std::string text;
  for (bool set : mask) text += set ? '1' : '0';
  dprintfx(D_FULLDEBUG, 0, "OB: findWiring(dim=%d, conn=%d, bp_mask=\"%s\", first_bp=%s index=%d, last_bp=%s index=%d\n",
           static_cast<int>(dim), static_cast<int>(connection), text.c_str(), first_bp->id.chars(), first,
           last_bp->id.chars(), last);
  int members = static_cast<int>(std::count(mask.begin(), mask.end(), true));
  std::vector<cmObWire*> path;
  bool solved = (connection == OB_MESH && first == last) || members < 2;
  cmObSwitch* a_switch = first_bp->getSwitch(dim);
  if (!solved && a_switch != nullptr) {
    // Breadth first over paths, so the first solution has the fewest cables.
    std::deque<std::vector<cmObWire*>> queue;
    for (;;) {
      if (findWiring_CheckSolution(path, mask, first_bp, last_bp)) {
        solved = true;
        break;
      }
      for (cmObWire* wire : a_switch->outWires) {
        // The path must end at a switch, because the end of the loop takes the next a_switch from
        // its last wire.
        if (to_switch(wire) == nullptr || findWiring_ContainsWire(path, wire)) continue;
        std::vector<cmObWire*> longer = path;
        longer.push_back(wire);
        queue.push_back(std::move(longer));
      }
      if (queue.empty()) break;
      path = std::move(queue.front());
      queue.pop_front();
      a_switch = to_switch(path.back());
    }
  }
  if (!solved) {
    dprintfx(D_ALWAYS, 0, "OB: findWiring() - no solution for \"%s\"\n", text.c_str());
    return 1;
  }
  size_t before = out.size();
  findWiring_PostProcess(path, out, dim, connection, mask, first_bp, last_bp);
  if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
    for (size_t i = before; i < out.size(); ++i) {
      cmObWire* wire = out[i];
      dprintfx(D_FULLDEBUG, 0, "OB:     wire[%d]: %s from=%s:%d to=%s:%d\n", static_cast<int>(i), wire->id.chars(),
               component_id(wire->fromComponent).chars(), static_cast<int>(wire->fromPort),
               component_id(wire->toComponent).chars(), static_cast<int>(wire->toPort));
    }
  }
  return 0;
}

// First lists the candidate masks by size, then keeps those that findWiring can cable.
// computeWireIndices must have run before, since the wire masks take their length from the origin
// line.
void cmObMachine::computeSizeToWirings() {
  std::vector<cmObWire*>** tables[3] = {wireIndexToWire_X, wireIndexToWire_Y, wireIndexToWire_Z};
  for (ob_switch_dimension_t dim : {OB_DIM_X, OB_DIM_Y, OB_DIM_Z}) {
    int n = side(machineSize, dim);
    // A side of 4 gives the masks 1 to 15, a side of 10 the masks 1 to 1023; above 10 the numbers
    // stop at 2047 whatever the side. Zero is left out because an empty mask would index the lists
    // at -1.
    int limit = n <= 10 ? (1 << n) : 2048;
    size_t origin_wires = tables[dim][0][0].size();
    for (int m = 1; m < limit; ++m) {
      cmObWiring wiring;
      wiring.bp_mask = int_to_bit_vector(m, n);
      wiring.wire_mask.assign(origin_wires, false);
      int k = static_cast<int>(std::count(wiring.bp_mask.begin(), wiring.bp_mask.end(), true));
      // In X the same contiguous masks serve mesh and torus. In Y and Z a mesh takes what
      // is_contiguous_wrap accepts, and a torus takes any mask, leaving it to findWiring to drop
      // those without a path.
      if (dim == OB_DIM_X) {
        if (is_contiguous(wiring.bp_mask)) {
          sizeToWirings->lists[OB_MESH][dim][k - 1].push_back(wiring);
          sizeToWirings->lists[OB_TORUS][dim][k - 1].push_back(wiring);
        }
      } else {
        if (is_contiguous_wrap(wiring.bp_mask)) sizeToWirings->lists[OB_MESH][dim][k - 1].push_back(wiring);
        sizeToWirings->lists[OB_TORUS][dim][k - 1].push_back(wiring);
      }
    }
  }
  for (ob_connection_t connection : {OB_MESH, OB_TORUS}) {
    for (ob_switch_dimension_t dim : {OB_DIM_X, OB_DIM_Y, OB_DIM_Z}) {
      int n = side(machineSize, dim);
      for (int size = 1; size <= n; ++size) {
        std::vector<cmObWiring>& list = sizeToWirings->lists[connection][dim][size - 1];
        // Wirings without a solution leave the list; the others close up in order (assignment
        // keeps the wires, which a copy would not).
        size_t kept = 0;
        for (size_t i = 0; i < list.size(); ++i) {
          std::vector<cmObWire*> wires;
          if (findWiring(dim, connection, list[i].bp_mask, wires) != 0) continue;
          list[i].setWires(wires);
          dprintfx(D_FULLDEBUG, 0, "OB: sizeToWirings[%s][%s][size=%d][%d] = %s\n", enum_to_string(connection),
                   enum_to_string(dim), size - 1, static_cast<int>(kept), list[i].toString().chars());
          if (kept != i) list[kept] = list[i];
          ++kept;
        }
        list.resize(kept);
      }
    }
  }
}

// --- Box test -------------------------------------------------------------------------------------

cmObWire* cmObMachine::lineWire(ob_switch_dimension_t dim, int a, int b, int index) {
  std::vector<cmObWire*>& line = dim == OB_DIM_X   ? wireIndexToWire_X[a][b]
                                 : dim == OB_DIM_Y ? wireIndexToWire_Y[a][b]
                                                   : wireIndexToWire_Z[a][b];
  if (index >= 0 && index < static_cast<int>(line.size())) return line[index];
  // A line cabled unlike the origin line: the box cannot be closed on it.
  if (missingWireLines_.insert({static_cast<int>(dim), a, b}).second) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: no wire %d on the %s line through (%d,%d)\n", kCheckSolution, index,
             enum_to_string(dim), a, b);
  }
  return nullptr;
}

// The box is the product of the three masks: two positions in X, one in Y and two in Z make four
// BPs. The BPs are tested before the wires, and the first obstacle ends the test with 1.
int cmObMachine::check_solution(cmObWiring& wiring_x, cmObWiring& wiring_y, cmObWiring& wiring_z) {
  const std::vector<int> xs = set_positions(wiring_x.bp_mask);
  const std::vector<int> ys = set_positions(wiring_y.bp_mask);
  const std::vector<int> zs = set_positions(wiring_z.bp_mask);
  if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
    dprintfx(D_FULLDEBUG, 0, "OB: check_solution wiringX = %s\n", wiring_x.toString().chars());
    dprintfx(D_FULLDEBUG, 0, "OB: check_solution wiringY = %s\n", wiring_y.toString().chars());
    dprintfx(D_FULLDEBUG, 0, "OB: check_solution wiringZ = %s\n", wiring_z.toString().chars());
  }
  for (int x : xs) {
    for (int y : ys) {
      for (int z : zs) {
        cmObBP* bp = bpAt(x, y, z);
        const char* id = bp->id.chars();
        // The first test that fails gives the reason, so a BP that is both down and drained is
        // reported as not UP.
        if (bp->state != OB_BP_UP) {
          dprintfx(D_FULLDEBUG, 0, "OB: check_solution BP(%d, %d, %d)=\"%s\" is not UP (state=\"%s\")\n", x, y, z, id,
                   enum_to_string(bp->state));
          addObReason("BP \"%s\" is not UP (state=\"%s\").\n", id, enum_to_string(bp->state));
          return 1;
        }
        if (bp->drained) {
          dprintfx(D_FULLDEBUG, 0, "OB: check_solution BP(%d, %d, %d)=\"%s\" is drained so can not use it\n", x, y, z, id);
          addObReason("BP \"%s\" is on drain list.\n", id);
          return 1;
        }
        // A use above zero rules the BP out whoever holds it; obSetAsideForTopDog merely chooses
        // the wording of the reason.
        int exclusive = obUseOverWindow(bp->exclusive);
        if (exclusive > 0) {
          dprintfx(D_FULLDEBUG, 0, "OB: check_solution BP(%d, %d, %d)=\"%s\" has exclusiveVirt=%d so can not use it\n", x,
                   y, z, id, exclusive);
          addObReason(obSetAsideForTopDog(bp->exclusive) ? "BP \"%s\" is set aside for top-dog.\n" : "BP \"%s\" is busy.\n",
                      id);
          return 1;
        }
        int running = obUseOverWindow(bp->stepsRunning);
        if (running > 0) {
          dprintfx(D_FULLDEBUG, 0, "OB: check_solution BP(%d, %d, %d)=\"%s\" has stepsRunningVirt=%d so can not use it\n",
                   x, y, z, id, running);
          addObReason(obSetAsideForTopDog(bp->stepsRunning) ? "BP \"%s\" is set aside for top-dog.\n"
                                                            : "BP \"%s\" is busy.\n",
                      id);
          return 1;
        }
        dprintfx(D_FULLDEBUG, 0, "OB: check_solution BP(%d, %d, %d)=\"%s\" can be used\n", x, y, z, id);
      }
    }
  }
  // The wiring's indices come from the origin line and are reused on the parallel lines through
  // the box: an X wiring over 2 y and 3 z positions is tested on 6 lines. A line without the wire
  // counts as not free.
  auto wires_free = [this](ob_switch_dimension_t dim, const std::vector<int>& outer, const std::vector<int>& inner,
                           const cmObWiring& wiring) {
    for (int a : outer) {
      for (int b : inner) {
        for (int index : wiring.wires) {
          cmObWire* wire = lineWire(dim, a, b, index);
          if (wire == nullptr || wire->check_solution() != 0) return false;
        }
      }
    }
    return true;
  };
  // The position lists must come in the subscript order of the line tables; swapping them would
  // test the wires of other lines.
  if (!wires_free(OB_DIM_Z, xs, ys, wiring_z)) return 1;
  if (!wires_free(OB_DIM_Y, xs, zs, wiring_y)) return 1;
  if (!wires_free(OB_DIM_X, ys, zs, wiring_x)) return 1;
  return 0;
}
