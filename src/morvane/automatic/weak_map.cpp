/*
 * Implements a Python mapping type through the C API, with keys held by weak reference and told
 * apart by address. A lookup goes from the address through a hash index to a position in a vector
 * kept in insertion order, then checks that the weak reference there still leads to the same
 * object. Insertions append to that vector and at times trigger a sweep, which packs it and
 * rebuilds the index. Iterators read the same table and hold sweeps off while they are active. The
 * two global type pointers are set by `make_weak_map_type`, which has to run before the rest is
 * used.
 */
#include "morvane/automatic/weak_map.h"

#include <structmember.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morvane::automatic {
namespace {

using namespace interop;

// Entries of keys that have died are found and dropped lazily, as weak references without a
// callback cost far less to make than ones with one.
struct Entry {
  PyObject* ref;    // Owned. Null once the entry is erased.
  PyObject* value;  // Owned.
};

constexpr std::size_t kFirstSweep = 64;

// A slot gives the position in `entries` for a key's address. Erasing one key empties its entry in
// place and shifts nothing, so other slots and iterator positions stay right until a sweep packs
// the vector.
struct Table {
  std::vector<Entry> entries;  // In the order of insertion.
  // Addresses only, with no reference held. A slot can outlive its key, so a hit counts only once
  // `refers_to` has confirmed the entry.
  std::unordered_map<const PyObject*, std::size_t> slots;
  // Compared with the size of `entries`, which includes erased and dead ones.
  std::size_t sweep_at = kFirstSweep;
  // Sweeping moves entries, so it waits while an iterator holds a position.
  int iterators = 0;
};

struct MapObject {
  PyObject_HEAD Table* table;
  PyObject* weak_references;
};

struct IteratorObject {
  PyObject_HEAD MapObject* map;  // Owned; null once exhausted.
  std::size_t position;
  int part;  // What `next` gives: 0 a key, 1 a value, 2 a pair.
};

PyTypeObject* weak_map_type = nullptr;  // Borrowed from the module, which keeps it.
PyTypeObject* iterator_type = nullptr;  // Borrowed from the map type.

bool is_map(PyObject* value) { return PyObject_TypeCheck(value, weak_map_type) != 0; }

// `METH_FASTCALL` hands over a bare array and a count, so each such method checks the count here
// before it reads `args`. On false a TypeError is set and the caller returns null.
bool takes_arguments(const char* name, Py_ssize_t count, Py_ssize_t least, Py_ssize_t most) {
  if (count >= least && count <= most) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd arguments (%zd given)", name, least,
               most, count);
  return false;
}

Table& table_of(PyObject* self) { return *reinterpret_cast<MapObject*>(self)->table; }

// A new reference to the key, or null if it has died.
PyObject* live_key(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* key = nullptr;
  return PyWeakref_GetRef(ref, &key) > 0 ? key : nullptr;
#else
  PyObject* key = PyWeakref_GET_OBJECT(ref);
  // The macro gives a borrowed reference, or None after the object has died. The live key gets a
  // reference of its own, so that callers release it the same way in both branches.
  return key == Py_None ? nullptr : Py_NewRef(key);
#endif
}

bool refers_to(PyObject* ref, PyObject* key) {
  if (ref == nullptr) return false;
  PyObject* referent = live_key(ref);
  // Released before the comparison, which looks at addresses alone. The caller's reference keeps
  // `key` itself alive.
  Py_XDECREF(referent);
  return referent == key;
}

// Dropping a value can run any code, the map's included, so an entry is taken out of the table
// first and dropped once the table is whole again.
Entry take(Entry& entry) { return std::exchange(entry, Entry{nullptr, nullptr}); }

void drop(const Entry& entry) {
  Py_XDECREF(entry.ref);
  Py_XDECREF(entry.value);
}

// A dead key's address may be taken by a new object, which must not find the old entry.
Entry* find(Table& table, PyObject* key) {
  const auto slot = table.slots.find(key);
  if (slot == table.slots.end()) return nullptr;
  Entry& entry = table.entries[slot->second];
  return refers_to(entry.ref, key) ? &entry : nullptr;
}

// Packs the live entries in their old order and rebuilds the slots, which forgets the addresses of
// dead keys. The next sweep waits for twice the live count, but at least 64: of 64 entries, 50
// live ones set it to 100 and 10 live ones to 64. Scanning thus stays cheap per insertion. Entry
// pointers and positions taken earlier are void afterwards.
void sweep(Table& table) {
  std::vector<Entry> kept;
  std::vector<Entry> dead;
  table.slots.clear();
  for (const Entry& entry : table.entries) {
    PyObject* key = entry.ref == nullptr ? nullptr : live_key(entry.ref);
    if (key == nullptr) {
      dead.push_back(entry);
      continue;
    }
    table.slots[key] = kept.size();
    Py_DECREF(key);
    kept.push_back(entry);
  }
  table.entries = std::move(kept);
  table.sweep_at = std::max(kFirstSweep, 2 * table.entries.size());
  for (const Entry& entry : dead) drop(entry);
}

// A new address is appended, and a live key keeps its place and gets the new value. A dead key's
// reused address has its old entry emptied and the new one put at the end.
int put(PyObject* self, PyObject* key, PyObject* value) {
  // Made before the table is touched: making it may collect garbage, which can run any code. For
  // a key already in the map it is the same reference, since neither has a callback.
  PyObject* ref = PyWeakref_NewRef(key, nullptr);
  // Objects that don't support weak references end here, with the exception already set and the
  // table unchanged.
  if (ref == nullptr) return -1;
  Table& table = table_of(self);
  // One search of the slots, for the hook's sake: it writes an entry at most torch calls.
  const auto [slot, is_new] = table.slots.try_emplace(key, table.entries.size());
  Entry replaced{nullptr, nullptr};
  if (!is_new) {
    Entry& entry = table.entries[slot->second];
    if (refers_to(entry.ref, key)) {
      // The entry keeps the reference it has, so the `ref` made above is surplus and is released
      // along with the old value.
      replaced = {ref, std::exchange(entry.value, Py_NewRef(value))};
      drop(replaced);
      return 0;
    }
    // An entry of a dead key whose address the new one took.
    replaced = take(entry);
    // The position that the push below fills. The emptied entry stays behind as a hole until a
    // sweep.
    slot->second = table.entries.size();
  }
  table.entries.push_back({ref, Py_NewRef(value)});
  // Comes after the push, so that the new entry's slot is rebuilt with the others. The caller's
  // reference keeps its key alive through the sweep.
  if (table.entries.size() >= table.sweep_at && table.iterators == 0) sweep(table);
  drop(replaced);
  return 0;
}

bool erase(Table& table, PyObject* key) {
  Entry* entry = find(table, key);
  if (entry == nullptr) return false;
  const Entry erased = take(*entry);
  // The slot goes before the references are dropped, so code run by the drop finds no trace of the
  // key.
  table.slots.erase(key);
  drop(erased);
  return true;
}

// Counts live keys one by one, in time linear in the table, because erased and dead entries remain
// until a sweep. Three entries, one erased and one with a dead key, give 1.
Py_ssize_t length(PyObject* self) {
  Py_ssize_t count = 0;
  for (const Entry& entry : table_of(self).entries) {
    PyObject* key = entry.ref == nullptr ? nullptr : live_key(entry.ref);
    count += key != nullptr ? 1 : 0;
    Py_XDECREF(key);
  }
  return count;
}

// The entries are moved out first, so code run by a drop sees an empty map and can add to it
// without disturbing this loop.
void clear_table(Table& table) {
  std::vector<Entry> entries = std::move(table.entries);
  table.entries.clear();
  table.slots.clear();
  for (Entry& entry : entries) drop(entry);
}

PyObject* missing_key(PyObject* key) {
  PyErr_SetObject(PyExc_KeyError, key);
  return nullptr;
}

PyObject* subscript(PyObject* self, PyObject* key) {
  Entry* entry = find(table_of(self), key);
  return entry == nullptr ? missing_key(key) : Py_NewRef(entry->value);
}

int assign(PyObject* self, PyObject* key, PyObject* value) {
  // Python calls this same slot for `del map[key]`, with a null value.
  if (value != nullptr) return put(self, key, value);
  if (erase(table_of(self), key)) return 0;
  missing_key(key);
  return -1;
}

int contains(PyObject* self, PyObject* key) { return find(table_of(self), key) != nullptr ? 1 : 0; }

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t count) {
  if (!takes_arguments("get", count, 1, 2)) return nullptr;
  Entry* entry = find(table_of(self), args[0]);
  if (entry != nullptr) return Py_NewRef(entry->value);
  return Py_NewRef(count > 1 ? args[1] : Py_None);
}

PyObject* pop(PyObject* self, PyObject* const* args, Py_ssize_t count) {
  if (!takes_arguments("pop", count, 1, 2)) return nullptr;
  Table& table = table_of(self);
  Entry* entry = find(table, args[0]);
  if (entry == nullptr) return count > 1 ? Py_NewRef(args[1]) : missing_key(args[0]);
  // Taken before `erase`, which releases the table's reference and might otherwise free the value.
  PyObject* value = Py_NewRef(entry->value);
  erase(table, args[0]);
  return value;
}

PyObject* set_default(PyObject* self, PyObject* const* args, Py_ssize_t count) {
  if (!takes_arguments("setdefault", count, 1, 2)) return nullptr;
  if (Entry* entry = find(table_of(self), args[0])) return Py_NewRef(entry->value);
  PyObject* value = count > 1 ? args[1] : Py_None;
  return put(self, args[0], value) < 0 ? nullptr : Py_NewRef(value);
}

int update_from_map(PyObject* self, PyObject* other) {
  if (other == self) return 0;
  // Copied first, as putting may sweep.
  std::vector<std::pair<PyObject*, PyObject*>> items;
  for (const Entry& entry : table_of(other).entries) {
    PyObject* key = entry.ref == nullptr ? nullptr : live_key(entry.ref);
    // Both halves are held strongly, since a `put` can run code that frees a key or changes
    // `other`.
    if (key != nullptr) items.emplace_back(key, Py_NewRef(entry.value));
  }
  int status = 0;
  // Runs on after a failure without putting anything more, because the remaining pairs still have
  // references to release.
  for (auto& [key, value] : items) {
    if (status == 0) status = put(self, key, value);
    Py_DECREF(key);
    Py_DECREF(value);
  }
  return status;
}

int put_pair(PyObject* self, PyObject* item) {
  // Accepts any iterable, and keeps both items alive during `put`.
  PyObject* pair = PySequence_Tuple(item);
  if (pair == nullptr) return -1;
  int status = -1;
  if (PyTuple_GET_SIZE(pair) == 2) {
    status = put(self, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
  } else {
    PyErr_SetString(PyExc_ValueError, "an update takes pairs");
  }
  Py_DECREF(pair);
  return status;
}

// From another such map, a mapping, or pairs.
int update_from(PyObject* self, PyObject* other) {
  if (is_map(other)) return update_from_map(self, other);
  // Lists pass `PyMapping_Check` too, as they can be subscripted, so having `keys` is what tells a
  // mapping from a sequence of pairs.
  const bool is_mapping = PyMapping_Check(other) != 0 && PyObject_HasAttrString(other, "keys") != 0;
  PyObject* pairs = is_mapping ? PyMapping_Items(other) : PySequence_List(other);
  if (pairs == nullptr) return -1;
  int status = 0;
  // Stops at the first failure. Pairs put before it stay in the map.
  for (Py_ssize_t i = 0; status == 0 && i < PyList_GET_SIZE(pairs); ++i) {
    status = put_pair(self, PyList_GET_ITEM(pairs, i));
  }
  Py_DECREF(pairs);
  return status;
}

PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t count) {
  if (!takes_arguments("update", count, 0, 1)) return nullptr;
  if (count == 1 && update_from(self, args[0]) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* new_iterator(PyObject* self, int part);

// Reading through an iterator skips erased and dead entries and holds off sweeps while the list
// grows. The result is a snapshot, not a live view like a dict's, and keys in it stay alive as
// long as it does.
PyObject* listed(PyObject* self, int part) {
  PyObject* iterator = new_iterator(self, part);
  if (iterator == nullptr) return nullptr;
  PyObject* items = PySequence_List(iterator);
  Py_DECREF(iterator);
  return items;
}

PyObject* keys(PyObject* self, PyObject* /*unused*/) { return listed(self, 0); }
PyObject* values(PyObject* self, PyObject* /*unused*/) { return listed(self, 1); }
PyObject* items(PyObject* self, PyObject* /*unused*/) { return listed(self, 2); }

PyObject* clear(PyObject* self, PyObject* /*unused*/) {
  clear_table(table_of(self));
  Py_RETURN_NONE;
}

PyObject* copy(PyObject* self, PyObject* /*unused*/) {
  PyObject* twin = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  if (twin != nullptr && update_from(twin, self) < 0) Py_CLEAR(twin);
  return twin;
}

PyObject* in_place_or(PyObject* self, PyObject* other) {
  if (update_from(self, other) < 0) return nullptr;
  return Py_NewRef(self);
}

PyObject* merged(PyObject* self, PyObject* other) {
  // Python also calls this for `other | map`, with the map on the right. Only a map on the left is
  // served.
  if (!is_map(self) || PyMapping_Check(other) == 0) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  // Working on a copy leaves both operands unchanged. A key in both keeps its place from the left
  // and takes its value from the right.
  PyObject* result = copy(self, nullptr);
  if (result != nullptr && update_from(result, other) < 0) Py_CLEAR(result);
  return result;
}

PyObject* describe(PyObject* self) {
  PyObject* pairs = listed(self, 2);
  if (pairs == nullptr) return nullptr;
  PyObject* text = PyUnicode_FromFormat("<%s %R>", Py_TYPE(self)->tp_name, pairs);
  Py_DECREF(pairs);
  return text;
}

PyObject* new_map(PyTypeObject* type, PyObject* args, PyObject* keywords) {
  PyObject* initial = nullptr;
  if (keywords != nullptr && PyDict_GET_SIZE(keywords) > 0) {
    PyErr_SetString(PyExc_TypeError, "WeakIdMap() takes no keyword arguments");
    return nullptr;
  }
  if (PyArg_UnpackTuple(args, "WeakIdMap", 0, 1, &initial) == 0) return nullptr;
  auto* self = reinterpret_cast<MapObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  // `tp_alloc` gives zeroed memory and runs no C++ constructors, so the table is made separately
  // and `deallocate` deletes it.
  self->table = new Table();
  self->weak_references = nullptr;
  if (initial != nullptr && update_from(reinterpret_cast<PyObject*>(self), initial) < 0) {
    // The object is complete by now, so releasing it frees the table as well.
    Py_DECREF(self);
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(self);
}

// Reports what the map owns: its heap type, the weak reference objects and the values. The keys
// are left out, as the map holds no counted reference to them. `Py_VISIT` skips the nulls of
// erased entries.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  for (const Entry& entry : table_of(self).entries) {
    Py_VISIT(entry.ref);
    Py_VISIT(entry.value);
  }
  return 0;
}

int clear_references(PyObject* self) {
  // Dropping the values breaks cycles. The table itself stays, as the object can still be used
  // until `deallocate`.
  clear_table(table_of(self));
  return 0;
}

void deallocate(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so that a collection started by the drops below can't traverse a map that is
  // being taken apart.
  PyObject_GC_UnTrack(self);
  auto* map = reinterpret_cast<MapObject*>(self);
  if (map->weak_references != nullptr) PyObject_ClearWeakRefs(self);
  clear_table(*map->table);
  delete map->table;
  type->tp_free(self);
  Py_DECREF(type);
}

// The iterator.

void finish(IteratorObject* iterator) {
  if (iterator->map == nullptr) return;
  // Lowered before the reference is released, since that may free the map and its table.
  iterator->map->table->iterators -= 1;
  Py_CLEAR(iterator->map);
}

PyObject* new_iterator(PyObject* self, int part) {
  auto* iterator = PyObject_GC_New(IteratorObject, iterator_type);
  if (iterator == nullptr) return nullptr;
  iterator->map = reinterpret_cast<MapObject*>(Py_NewRef(self));
  iterator->position = 0;
  iterator->part = part;
  table_of(self).iterators += 1;
  // `PyObject_GC_New` leaves the fields unset, so tracking waits until the collector can traverse
  // them all.
  PyObject_GC_Track(iterator);
  return reinterpret_cast<PyObject*>(iterator);
}

PyObject* iterate_keys(PyObject* self) { return new_iterator(self, 0); }

PyObject* next_item(PyObject* self) {
  auto* iterator = reinterpret_cast<IteratorObject*>(self);
  while (iterator->map != nullptr) {
    Table& table = *iterator->map->table;
    if (iterator->position >= table.entries.size()) break;
    // The position advances before the key is checked, so a skipped entry isn't met again. The
    // size is read anew each time round, so entries added during the iteration are visited too.
    const Entry& entry = table.entries[iterator->position++];
    PyObject* key = entry.ref == nullptr ? nullptr : live_key(entry.ref);
    if (key == nullptr) continue;
    if (iterator->part == 0) return key;
    if (iterator->part == 1) {
      Py_DECREF(key);
      return Py_NewRef(entry.value);
    }
    PyObject* pair = PyTuple_Pack(2, key, entry.value);
    Py_DECREF(key);
    return pair;
  }
  // Ends the iteration for good: with the map let go, later calls skip the loop and return null
  // again.
  finish(iterator);
  return nullptr;
}

int traverse_iterator(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<IteratorObject*>(self)->map);
  return 0;
}

int clear_iterator(PyObject* self) {
  // `finish` does nothing the second time, so exhaustion, this and `deallocate_iterator` together
  // lower the count just once.
  finish(reinterpret_cast<IteratorObject*>(self));
  return 0;
}

void deallocate_iterator(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  finish(reinterpret_cast<IteratorObject*>(self));
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

// NOLINTBEGIN(cppcoreguidelines-avoid-c-arrays,modernize-avoid-c-arrays)
PyMethodDef methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get)), METH_FASTCALL,
     nullptr},
    {"pop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pop)), METH_FASTCALL,
     nullptr},
    {"setdefault", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_default)),
     METH_FASTCALL, nullptr},
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(update)), METH_FASTCALL,
     nullptr},
    {"keys", keys, METH_NOARGS, nullptr},
    {"values", values, METH_NOARGS, nullptr},
    {"items", items, METH_NOARGS, nullptr},
    {"clear", clear, METH_NOARGS, nullptr},
    {"copy", copy, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// `PyType_FromSpec` reads this member to learn where instances keep their list of weak references,
// which makes the map itself weakly referable.
PyMemberDef members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(MapObject, weak_references), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot map_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("A mapping whose keys are held weakly and compared by identity.")},
    {Py_tp_new, reinterpret_cast<void*>(new_map)},
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocate)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_references)},
    {Py_tp_repr, reinterpret_cast<void*>(describe)},
    {Py_tp_iter, reinterpret_cast<void*>(iterate_keys)},
    {Py_tp_methods, methods},
    {Py_tp_members, members},
    {Py_mp_length, reinterpret_cast<void*>(length)},
    {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(assign)},
    {Py_sq_contains, reinterpret_cast<void*>(contains)},
    {Py_nb_or, reinterpret_cast<void*>(merged)},
    {Py_nb_inplace_or, reinterpret_cast<void*>(in_place_or)},
    {0, nullptr},
};

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocate_iterator)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_iterator)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_iterator)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(next_item)},
    {0, nullptr},
};
// NOLINTEND(cppcoreguidelines-avoid-c-arrays,modernize-avoid-c-arrays)

PyType_Spec map_spec = {"morvane.tolte.WeakIdMap", sizeof(MapObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, map_slots};
PyType_Spec iterator_spec = {"morvane.tolte.WeakIdMapIterator", sizeof(IteratorObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, iterator_slots};

}  // namespace

nb::object make_weak_map_type() {
  const nb::object iterators = checked(PyType_FromSpec(&iterator_spec));
  const nb::object type = checked(PyType_FromSpec(&map_spec));
  iterator_type = reinterpret_cast<PyTypeObject*>(iterators.ptr());
  weak_map_type = reinterpret_cast<PyTypeObject*>(type.ptr());
  // Gives the iterator type an owner, as `iterator_type` only borrows it and `iterators` goes away
  // on return.
  type.attr("_iterator_type") = iterators;
  // Makes `isinstance(map, MutableMapping)` true without inheriting. Registering adds no methods,
  // so a mapping method has to be in `methods` or a slot to exist.
  import_from("collections.abc", "MutableMapping").attr("register")(type);
  return type;
}

nb::object new_weak_map() {
  return checked(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(weak_map_type)));
}

}  // namespace morvane::automatic
