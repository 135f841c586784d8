// The hot loop's form of a code object: the same instructions, index for
// index, with the first of some common pairs (and triples) rewritten to one
// instruction of the hot loop's own that does them all.
//
// A fused instruction keeps its argument (the first instruction's) and the
// second instruction stays in place behind it, so that every index means
// what it means in the code (frames' `ip`, jumps into the second one, the
// line table, the general loop taking over an instruction) and the fused
// handler reads the second one's argument where it lies. Pairs never
// overlap: the second of a pair is always the code's own instruction.
//
// A fused handler that has no path for its operands runs the first
// instruction alone, as its plain handler does, and the second runs next.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "brisel_core/src/value/value.h"
#include "brisel_core/src/vm/opcode.h"

namespace brisel::kiln::vm {

// The opcodes with a handler in the hot loop (hot_loop.cpp): the one list
// of them. The hot loop's label table is made from it, the fusions below
// stand on it (a fused handler falls back on the plain handlers of its
// pieces), and `is_hot_opcode` answers from it. Every other opcode the hot
// loop meets goes to the general loop for one step.
#define BRISEL_HOT_OPCODES(X)                                                                           \
  X(LoadConst) X(LoadLocal) X(StoreLocal) X(LoadGlobal) X(DupTop) X(Jump) X(JumpIfNone) X(Is) X(IsNot)     \
  X(GetIter) X(ForIter) X(GetItem) X(SetItem) X(CallMethod) X(BuildList) X(BuildTuple) X(FormatValue)      \
  X(BuildString) X(Nop) X(Breakpoint) X(PopTop) X(RotTwo) X(JumpIfFalse) X(JumpIfTrue) X(JumpIfFalseOrPop) \
  X(JumpIfTrueOrPop) X(Not) X(ToBool) X(JumpIfNotNoneOrPop) X(PushBlock) X(PopBlock) X(Add) X(AddInt)      \
  X(Sub) X(SubInt) X(Mul) X(MulInt) X(AddFloat) X(SubFloat) X(MulFloat) X(DivFloat) X(Div) X(FloorDiv)     \
  X(Mod) X(Eq) X(Ne) X(Lt) X(Le) X(Gt) X(Ge) X(BAnd) X(BOr) X(BXor) X(RShift) X(Neg) X(LoadScope) X(Call)  \
  X(Return) X(ForRangeInt) X(ForRangeStep) X(GetAttr) X(TailCall) X(UnpackSequence) X(UnpackEx)          \
  X(StoreScope) X(SetAttr) X(In) X(NotIn)

constexpr bool is_hot_opcode(brisel::vm::VMOpCode op) {
#define BRISEL_HOT_TEST(name) || op == brisel::vm::VMOpCode::name
  return false BRISEL_HOT_OPCODES(BRISEL_HOT_TEST);
#undef BRISEL_HOT_TEST
}

// The binary operators fused with the load of their right operand: the
// name the fused forms take and the operator's opcodes (plain and typed
// forms, which the hot loop runs alike), each as BRISEL_FUSED_ON(opcode)
// for the user of the table to define.
#define BRISEL_FUSED_BINARIES(X)                                                       \
  X(Add, BRISEL_FUSED_ON(Add) BRISEL_FUSED_ON(AddInt) BRISEL_FUSED_ON(AddFloat))        \
  X(Sub, BRISEL_FUSED_ON(Sub) BRISEL_FUSED_ON(SubInt) BRISEL_FUSED_ON(SubFloat))        \
  X(Mul, BRISEL_FUSED_ON(Mul) BRISEL_FUSED_ON(MulInt) BRISEL_FUSED_ON(MulFloat))        \
  X(Div, BRISEL_FUSED_ON(Div) BRISEL_FUSED_ON(DivFloat))                                \
  X(Mod, BRISEL_FUSED_ON(Mod))                                                          \
  X(Lt, BRISEL_FUSED_ON(Lt))                                                            \
  X(Le, BRISEL_FUSED_ON(Le))                                                            \
  X(Gt, BRISEL_FUSED_ON(Gt))                                                            \
  X(Ge, BRISEL_FUSED_ON(Ge))                                                            \
  X(Eq, BRISEL_FUSED_ON(Eq))                                                            \
  X(Ne, BRISEL_FUSED_ON(Ne))                                                            \
  X(Is, BRISEL_FUSED_ON(Is))

// The operators of BRISEL_FUSED_BINARIES that also have triples (below):
// the common ones only, since every handler more in the hot loop weighs on
// the registers of all of them. `is` is among them because a slot tested
// against a constant (`x is None`) is read in place, so that a handle in
// the slot is neither copied nor dropped; its pairs exist for the triples
// alone (their left operand, on the stack, would have to be dropped).
#define BRISEL_FUSED_TRIPLES(X) X(Add) X(Sub) X(Mul) X(Lt) X(Is)

// The operators of BRISEL_FUSED_TRIPLES that also have a triple led by a
// constant (`2.0 * x`).
#define BRISEL_CONST_TRIPLES(X) X(Add) X(Sub) X(Mul)

// The arithmetic operators whose result may go straight into the slot of
// the StoreLocal behind (`d = a - b`, `n = n + 1`): the plain operator and
// its pairs (each name with the opcodes it stands for, as above), and of
// those the ones with triples.
#define BRISEL_STORE_BINARIES(X)                                                        \
  X(Add, BRISEL_FUSED_ON(Add) BRISEL_FUSED_ON(AddInt) BRISEL_FUSED_ON(AddFloat))         \
  X(Sub, BRISEL_FUSED_ON(Sub) BRISEL_FUSED_ON(SubInt) BRISEL_FUSED_ON(SubFloat))         \
  X(Mul, BRISEL_FUSED_ON(Mul) BRISEL_FUSED_ON(MulInt) BRISEL_FUSED_ON(MulFloat))         \
  X(Div, BRISEL_FUSED_ON(Div) BRISEL_FUSED_ON(DivFloat))
#define BRISEL_STORE_TRIPLES(X) X(Add) X(Sub)

// The hot loop's own opcodes, above every code opcode byte: LocalAdd is
// `LoadLocal s; Add`, ConstAdd `LoadConst c; Add`, LocalStore
// `LoadLocal s; StoreLocal t`, ConstStore `LoadConst c; StoreLocal t`,
// LocalGetAttr `LoadLocal s; GetAttr n`.
//
// LocalLocalAdd is `LoadLocal s` in front of a LocalAdd pair, LocalConstAdd
// `LoadLocal s` in front of a ConstAdd pair (and so for every operator of
// BRISEL_FUSED_TRIPLES): both operands read from where they lie, three
// instructions in one step. The pair behind keeps its own hot form, for a
// jump landing on it and for the three run one by one when their path does
// not apply.
//
// FormatDeferred and BuildStringDeferred are not pairs but the pieces of an
// f-string: a FormatValue without a spec whose result the BuildString a few
// loads later is sure to take (only loads and such FormatValues between
// them, and no jump landing after the FormatValue) leaves an Int as it is,
// and the BuildString writes its digits. The BuildString's hot argument is
// its count (at most 16, in the bits of kDeferredCount) with, in bits
// 16..31, the parts that may be such Ints (bit i: part i, the deepest
// first), and kDeferredAppend when the instruction behind is a one-argument
// CallMethod of `append` (whose exact-list case the BuildString then runs
// too, so that the name is compared once, here, not at every turn).
// Neither ever hands its instruction to the general loop, which would take
// an Int there for no text at all.
//
// A LoadConst of an object in that stretch (loads and FormatDeferreds up
// to the BuildString, no jump landing after it) that is the BuildString's
// part i, for an i below kDeferredConstParts (bit kDeferredConstShift + i
// of its argument), is a FormatDeferred too, its argument the constant's
// index with kDeferredConstMark (every opcode a byte is taken): it pushes
// that index as an Int, which holds no reference, and the BuildString
// reads the constant where it lies in the code, whose constants outlive
// the frame, so that the str's handle is neither copied nor given up. An
// error unwinding the stack in between drops an Int. The BuildString tells
// such a part by its bit and its Int word; any other word there is a value
// of its own.
//
// LocalStoreScope is `LoadLocal s; StoreScope n` where `n` names the
// module name of slot `s` (the store the compiler emits after a module
// name's StoreLocal): the slot's value goes into the name's entry of
// vm_globals from where it lies, and the entry is listed for the host's
// map (frame/deferred_globals.h). Anywhere else the load runs alone.
// A result stored into a module name (`DupTop; StoreLocal t; StoreScope
// n`, no jump landing after the DupTop) is `StoreLocal t` and the
// LocalStoreScope of t in the hot form: the same stores in the same order,
// one value fewer on the stack between them.
//
// LocalReturn is `LoadLocal s; Return` and BlockReturn `PopBlock; Return`
// (a plain PopBlock): the block's slots go with the frame, so a return
// that leaves a callee for its caller need not restore them first.
//
// LocalItem is `LoadLocal s; <load>; GetItem` and LocalMethod `LoadLocal s;
// <load> (one or two); CallMethod get/append` or `LoadLocal s; <load>;
// CallMethod strip/lstrip/rstrip`, each load a LoadLocal or a LoadConst and
// no jump landing inside: the item read and the method run on the slots
// and constants where they lie, borrowed, so that no handle is copied and
// dropped. On other operands the first load runs alone.
//
// LocalBump is the counter update `d[k] = d.get(k, c) + n` or `d[k] = d[k]
// + n` (or `- n`), as `LoadLocal d; LoadLocal k;` and the borrowed group of
// the get (or item read) over the same two slots, then `<load n>; Add|Sub;
// SetItem`, no jump landing after its first instruction: the dict is read
// and written where it lies, with no value made in between. Where that
// does not apply (another dict, key or number) the first load runs alone.
// Its form is marked in its hot argument above the slot d (kBumpGet for
// the get, kBumpSub for `- n`, kBumpConstStep for n a constant), so that
// its handler reads none of the pieces' opcodes, which the float rewrites
// may change in the hot form; it clears the marks before a load reads it.
//
// LocalItemStore is `LoadLocal s; <load k>; <load v>; SetItem`,
// LocalItemCopy `LoadLocal s; <load k>; LoadLocal m; <load j>; GetItem;
// SetItem` and LocalItemUpdate the `LoadLocal s; <load k>; LoadLocal s;
// <the same load k>; GetItem` that begins `s[k] = s[k] op ...`, each load a
// LoadLocal or a LoadConst and no jump landing after the first instruction:
// a number item of an exact list read and stored on the slots where they
// lie, the list's handle neither copied nor dropped (the update copies it
// once, for the SetItem that ends the statement); LocalItemStore also
// stores into the entry of a str key a dict holds. On other operands the
// first load runs alone.
//
// LocalItemSlot is a LocalItem group followed by `StoreLocal t` (`b =
// bodies[i]`): a number item goes into the slot at once, and a str or
// container item of an exact list or tuple takes the handle the slot held
// (under one lock of the object table, the slot's table entry taking the
// item when the slot held its last handle). Otherwise the group runs.
//
// LocalItemSwap is the swap through a slot `t = s[i]; s[i] = s[j]; s[j] =
// t` (a LocalItemSlot group into `t`, then the LocalItemCopy `s[i] =
// s[j]` and the LocalItemStore `s[j] = t` over the same slot and key
// loads, neither key a load of `t`), no jump landing after its first
// instruction: two small int items of an exact list trade places, which is
// what the three stores do to the list (each small int is the one object
// of its value), and `t` takes the first. On other items the group of the
// first statement runs.
//
// When the list, both keys (slots) and `t` are slots below kSwapSlotLimit,
// the swap's hot argument holds all four (kSwapSlotsMark), so that its
// handler reads none of the loads; so does a LocalItemCopy's of its two
// lists and two keys, all slots, in the order of their loads, and a
// LocalItemShift's of the same four, its offset a constant (kShiftSub for
// `- c`).
//
// LocalItemShift is `LoadLocal s; <load k>; LoadLocal m; <load j>; <load
// c>; Add|Sub; GetItem; SetItem` (`s[k] = m[j + 1]`): the LocalItemCopy of
// an item at an Int offset of an Int key, on the slots where they lie.
//
// LocalItemUpdateProduct is a LocalItemUpdate group and `<load x>; <load
// y>; Add|Sub|Mul; Add|Sub|Mul; SetItem` behind it (`s[k] = s[k] - x *
// y`), LocalItemUpdateItem the same with `<load x>; LoadLocal m; <load j>;
// GetItem; Add|Sub|Mul; Add|Sub|Mul; SetItem` (`s[k] = s[k] + x * m[j]`):
// for a float item and float operands the whole statement in one step, the
// list read and written where it lies (the float that only the list holds
// takes the new number). On other operands the LocalItemUpdate group runs.
// Its commonest form, `s[k] = s[k] - x * y` (or `+`) with x and y slots,
// is marked in the hot instruction's argument (kSlotProductMark, and
// kSlotProductSub for `-`, above the slot s), so that its handler reads
// neither the loads' opcodes nor the operators' (a quarter of its steps):
// the hot form's opcodes are all taken. The handler clears the marks
// before anything else reads the argument.
//
// LocalItemPair is two LocalItem groups and the Add, Sub or Mul of their
// items (`b[0] - c[0]`), LocalItemPairStore the same and the StoreLocal
// behind it: two float items computed where they lie. On other items the
// first group runs.
//
// ScopeSqrt is `LoadScope n; <load x>; CallMethod sqrt 1` (`math.sqrt(x)`):
// where the name's hint finds a namespace whose sqrt is the math module's
// and x is a number the root is taken at once, the namespace neither
// copied nor dropped. Otherwise the LoadScope runs alone.
//
// LocalConstLtJump is a LocalConstLt triple and the JumpIfFalse behind it
// (`if n < 2`): two Ints compared where they lie and the branch taken, four
// instructions in one step. On other operands the load runs alone (the
// pair behind then takes the comparison and its jump fold). The pieces
// behind keep their forms, for a jump landing on one.
// The same four with another comparison, or with a slot for the constant
// (`while k != 0`, `while i < j`, `if r == n`), are the same opcode with
// marks in its hot argument (kCompareMarks, above the slot): the relations
// that make the test true, and whether the right operand is a slot. On
// other operands a marked form runs its LoadLocal alone.
//
// AddItemStore, SubItemStore and MulItemStore are `Add; SetItem` (and so
// for - and *, plain or typed, no jump landing on the SetItem): a number
// result stored into an exact list at once, the operator's result never
// on the stack. On other operands the operator runs alone.
//
// ConstLocalAdd is `LoadConst c` in front of a LocalAdd pair (and so for
// every operator of BRISEL_CONST_TRIPLES), as LocalConstAdd is with the
// loads the other way round.
//
// AddStore is `Add; StoreLocal t` (and so for every operator of
// BRISEL_STORE_BINARIES, plain or typed), LocalAddStore and ConstAddStore
// a pair and the StoreLocal behind it, LocalLocalAddStore and
// LocalConstAddStore a triple and the StoreLocal behind it (for the
// operators of BRISEL_STORE_TRIPLES), ConstModStore `LoadConst c; Mod;
// StoreLocal t` (`h = h % m`): the result goes into the slot
// without reaching the stack. The pieces behind the first keep their hot
// forms, so that a jump landing on one of them runs as before.
//
// LocalUnpack is `LoadLocal s; UnpackSequence n; StoreLocal t1; ...;
// StoreLocal tn` (n at most kUnpackSlots, no jump landing after its first
// instruction): an exact tuple's items go from the slot straight into
// theirs, the tuple's handle neither copied nor dropped. On another value
// the load runs alone.
//
// ConstPair is `LoadConst c; LoadConst d; BuildTuple 2` (no jump landing
// after its first instruction): where both constants are None (a tree's
// leaf, `tuple(None, None)`) the pair is built at once, the constants
// never on the stack. On other constants the first load runs alone.
enum class FusedOp : std::uint8_t {
  First = 128,
  LocalStore = First,
  ConstStore,
  LocalGetAttr,
  FormatDeferred,
  BuildStringDeferred,
  LocalItem,
  LocalMethod,
  LocalBump,
  LocalUnpack,
  LocalStoreScope,
  LocalReturn,
  BlockReturn,
  LocalItemStore,
  LocalItemCopy,
  LocalItemUpdate,
  LocalItemSlot,
  AddItemStore,
  SubItemStore,
  MulItemStore,
  LocalItemSwap,
  LocalItemShift,
  LocalItemUpdateProduct,
  LocalItemUpdateItem,
  ScopeSqrt,
  LocalItemPair,
  LocalItemPairStore,
  LocalConstLtJump,
  ConstPair,
#define BRISEL_FUSED_ENUM(name, ops) Local##name, Const##name,
  BRISEL_FUSED_BINARIES(BRISEL_FUSED_ENUM)
#undef BRISEL_FUSED_ENUM
#define BRISEL_TRIPLE_ENUM(name) LocalLocal##name, LocalConst##name,
  BRISEL_FUSED_TRIPLES(BRISEL_TRIPLE_ENUM)
#undef BRISEL_TRIPLE_ENUM
#define BRISEL_CONST_TRIPLE_ENUM(name) ConstLocal##name,
  BRISEL_CONST_TRIPLES(BRISEL_CONST_TRIPLE_ENUM)
#undef BRISEL_CONST_TRIPLE_ENUM
#define BRISEL_STORE_ENUM(name, ops) name##Store, Local##name##Store, Const##name##Store,
  BRISEL_STORE_BINARIES(BRISEL_STORE_ENUM)
#undef BRISEL_STORE_ENUM
  ConstModStore,
#define BRISEL_STORE_TRIPLE_ENUM(name) LocalLocal##name##Store, LocalConst##name##Store,
  BRISEL_STORE_TRIPLES(BRISEL_STORE_TRIPLE_ENUM)
#undef BRISEL_STORE_TRIPLE_ENUM
  End,
};
static_assert(static_cast<unsigned>(FusedOp::First) > brisel::vm::kOpcodeCount);

// The JIT's rewrite of the hot form (vm/jit/), in a byte below
// FusedOp::First that no code opcode takes (the bytes above are all taken):
// CallPassed is a Call at which the JIT's call hook found nothing to do (a
// builtin callee, a function value it passes, a recursive function's call
// from its own code). The hot loop runs it as the plain Call, without the
// hook, so that such a call costs what it costs with the JIT off. It is
// not undone: a function value the site calls later goes uncounted there
// when the hot call takes it, which costs that function only the JIT.
enum class JitHotOp : std::uint8_t { CallPassed = 127 };
static_assert(brisel::vm::kOpcodeCount < static_cast<unsigned>(JitHotOp::CallPassed));

// The marks of a LocalItemUpdateProduct's argument (a slot below
// kSlotProductSub).
inline constexpr std::uint32_t kSlotProductMark = std::uint32_t{1} << 31;
inline constexpr std::uint32_t kSlotProductSub = std::uint32_t{1} << 30;

// The marks of a LocalBump's argument (a slot below kBumpConstStep).
inline constexpr std::uint32_t kBumpGet = std::uint32_t{1} << 31;
inline constexpr std::uint32_t kBumpSub = std::uint32_t{1} << 30;
inline constexpr std::uint32_t kBumpConstStep = std::uint32_t{1} << 29;

// An instruction of the hot form that the hot loop has no handler for, so
// that it hands the frame over for one step (LoopExit::Step), in a byte
// below FusedOp::First that no code opcode takes, as JitHotOp's: the step
// runs between the loops (core/aside_steps.h), where a statement whose
// work is all in calls costs the hot loop's registers nothing.
//
// DictBump is the wider counter update at its first instruction (`LoadLocal
// d`, d below kBumpWideSlots, its marks above): `d[K] = R + n` (or `- n`)
// where the key K is `LoadLocal k` or an Int operator on two loads (`i %
// 1000`: `<load a>; <load b>; Mod|Add|Sub|Mul`, kBumpKeyOp), written twice
// alike, and the read R of `d` at K is the item (`GetItem`), the get with a
// constant default (`LoadConst c; CallMethod get 2`) or the get without
// one and a constant behind `??` (`CallMethod get 1; JumpIfNotNoneOrPop;
// LoadConst c`, the jump landing on the load of n and no other jump
// there), in the bits at kBumpReadShift; then `<load n>; Add|Sub; SetItem`,
// no other jump landing after the first instruction. A LocalBump (a slot
// key with the item or a get with a default) starts as a DictBump too:
// the step runs it for an Int key of a dict, which LocalBump leaves to the
// instructions. Where the step cannot run the statement (another key,
// container or count), it gives the site back for good what it would be
// without the mark (LocalBump, whose handler has the paths of a str key
// and of a list's item, or the plain load) and the instructions run one
// by one that time.
//
// ViewNext is the ForIter of a loop over a dict's view, `for k, v in
// d.items()` (`CallMethod items 0; GetIter; ForIter; UnpackSequence 2;
// StoreLocal a; StoreLocal b`, a and b two slots) or `for k in d.keys()`
// and `for v in d.values()` (`...; ForIter; StoreLocal a`), no jump landing
// after the ForIter: the step reads the dict's next entry where it lies in
// its table and stores the key and value into their slots, with no tuple
// made and unpacked, then runs the tests of a slot it stored against str
// constants behind (`if k == "price" ... elif k == "tags"`), as the typeof
// step runs the tests of its name. Where the iterator is none of the dict's
// or an item is of a kind the step does not store, it gives the site back
// for good its plain ForIter.
//
// TypeOfSlot is the load of a slot whose `typeof` follows (`LoadLocal v;
// TypeOf`, after a PushBlock, a store or a PopTop of its own, no jump
// landing on the TypeOf): for a value of a fixed type name the step reads
// the slot where it lies, so that its handle is neither copied nor given
// up, puts the name on the stack and runs the tests behind as the typeof
// step does. For any other value the load and the typeof run one by one
// that time; the mark stays, as a slot's type may change.
//
// ViewIter is the `CallMethod items|keys|values 0` whose view a GetIter
// takes at once (no jump landing on the GetIter): on an exact dict the
// step makes the view's iterator and gives it the stack for both, the
// view dropped at once. On any other receiver the site gets its plain
// CallMethod back for good.
//
// StrReplaces is the load of a slot that `replace` calls with two constants
// each follow (`LoadLocal s; LoadConst a; LoadConst b; CallMethod replace 2`,
// then more `LoadConst; LoadConst; CallMethod replace 2` links, their count
// in the hot argument, no jump landing after the load): on an exact str the
// step runs the links on the slot's str where it lies, the constants never
// copied, and pushes the result (core/str_replaces.h). A link whose
// constants are no strs ends the chain there. Where the slot holds anything
// but a str, the site gets its plain load back for good.
//
// ItemAppend is `LoadLocal l; LoadLocal s; <load k>; GetItem; CallMethod
// append 1; PopTop` (`line.append(chars[i])`, the item's three a LocalItem
// group), no jump landing after its first instruction: an exact str item of
// an exact list or tuple goes into the exact list at once, the words read
// where they lie, with no handle made for the item and dropped. On
// operands that do not fit it gives the site back for good its plain load
// (a handler of its own in the hot loop, even one that only calls, cost
// the poll budget its register).
enum class AsideOp : std::uint8_t {
  TypeOfSlot = 119,
  ViewNext = 120,
  ViewIter = 121,
  ItemAppend = 122,
  StrReplaces = 124,
  DictBump = 126
};
static_assert(brisel::vm::kOpcodeCount < static_cast<unsigned>(AsideOp::TypeOfSlot) &&
              static_cast<unsigned>(AsideOp::DictBump) < static_cast<unsigned>(JitHotOp::CallPassed));
// The field groups of the hot form, in bytes below FusedOp::First that no
// code opcode takes (as AsideOp's), each at its first instruction, no jump
// landing after it:
//
// FieldStore is a field store on a slot, `LoadLocal s; <value>; SetAttr
// n`, or on a field of a slot, `LoadLocal s; GetAttr a; <value>; SetAttr
// n` (`self.current.holding = True`; its handler tells the two by the
// GetAttr, which no value begins with in the hot form), the value a
// `LoadLocal`, a `LoadConst` or a slot's field (`LoadLocal m; GetAttr f`,
// in its LocalGetAttr form), or a slot's field and an Int constant added
// or taken away (`LoadLocal m; GetAttr f; LoadConst c; Add|Sub`, `self.count
// = self.count + 1`), for an Int field: the whole statement in one step,
// the object read where it lies, so that its handle is neither copied nor
// given up.
//
// LocalGetAttrChain is a field of a field of a slot, `LoadLocal s; GetAttr
// a; GetAttr b` (`self.v1.value`), the first instruction's LocalGetAttr
// form marked: the inner instance read where it lies, only the result
// copied.
//
// IdentityJump is an identity test of a slot or of a slot's field against
// a constant that is no Python object, and the branch on it: `LoadLocal s;
// [GetAttr a;] LoadConst c; Is|IsNot; JumpIfFalse|JumpIfTrue t` (`while
// p.link is not None`, `if t is None`), the word compared where it lies and
// the branch taken, so that a handle in the slot or the field is neither
// copied nor dropped. Such a constant is identical to a word only if it is
// the same word.
//
// FieldIntJump is a comparison of a slot's field with an Int constant and
// the branch on it: `LoadLocal s; GetAttr a; LoadConst c; Eq|Ne|Lt|Le|Gt|Ge;
// JumpIfFalse|JumpIfTrue t` (`if self.kind <= 1`, `if pkt.kind == 1`), for
// a field that holds an Int: the two numbers compared where they lie and
// the branch taken, without the field's copy, the Bool or their steps. Any
// other field value takes the group's pieces one by one.
//
// Where the words are no struct instances with those fields (or the
// stored one is frozen), the group runs its first instruction as its
// unmarked hot form does (the LoadLocal, or the LocalGetAttr pair) and the
// pieces behind one by one; they keep their forms, for a jump landing on
// one.
enum class FieldHotOp : std::uint8_t { FieldStore = 114, LocalGetAttrChain = 115, IdentityJump = 116, FieldIntJump = 117 };
static_assert(brisel::vm::kOpcodeCount < static_cast<unsigned>(FieldHotOp::FieldStore) &&
              static_cast<unsigned>(FieldHotOp::FieldIntJump) < static_cast<unsigned>(AsideOp::TypeOfSlot));
inline constexpr std::uint32_t kBumpKeyOp = std::uint32_t{1} << 27;
inline constexpr std::uint32_t kBumpReadShift = 25;
inline constexpr std::uint32_t kBumpWideSlots = std::uint32_t{1} << kBumpReadShift;
enum class BumpRead : std::uint32_t { Item = 0, GetDefault = 1, GetOr = 2 };
// What the hot form of the DictBump at instruction `at` of `code` (its hot
// argument `marks`) is without its mark: the LocalBump of a slot key with
// the item or a get with a default, the plain load of anything else.
brisel::vm::Instruction bump_site_without_mark(std::span<const brisel::vm::Instruction> code, std::size_t at,
                                               std::uint32_t marks);
// The pieces of a wide counter update by its marks: where its read begins
// (after the first instruction's place, as all below), where the load of n
// lies, and how many instructions it has.
struct BumpPieces {
  std::uint32_t key_len;
  std::uint32_t read_at;
  std::uint32_t step_at;
  std::uint32_t count;
};
constexpr BumpRead bump_read_of(std::uint32_t marks) { return static_cast<BumpRead>((marks >> kBumpReadShift) & 3); }
constexpr BumpPieces bump_pieces(std::uint32_t marks) {
  const std::uint32_t key_len = marks & kBumpKeyOp ? 3 : 1;
  const std::uint32_t read_at = 2 * key_len + 2;
  const BumpRead read = bump_read_of(marks);
  const std::uint32_t step_at = read_at + (read == BumpRead::Item ? 1 : read == BumpRead::GetDefault ? 2 : 3);
  return {key_len, read_at, step_at, step_at + 3};
}
static_assert(bump_pieces(kBumpKeyOp | (2u << kBumpReadShift)).count == 14 && bump_pieces(0).count == 8);

// The marks of a LocalConstLtJump's argument (a slot below kCompareSlotLimit):
// bits 28..30 the relations of left to right that make the test true
// (kCompareBelow, kCompareEqual, kCompareAbove), bit 31 a slot for the
// right operand.
//
// The unmarked form (no relations: `<`) is `<` on a constant that is an Int
// of kIntImmediateBits bits (`n < 2`), the constant written into the
// argument itself, so that the handler reads neither the constant nor its
// tag (the pool never changes once the hot form is made): the value in
// bits 0..14 (compare_immediate_word), the slot in bits 15..27 (below
// kCompareImmediateSlots; the argument shifted right by kCompareSlotShift). `<` on any other constant is marked
// (kCompareBelow). The LoadConst behind keeps the constant's index, for a
// jump landing on it and for the pieces run one by one; a handler that runs
// the load alone clears the value first. (The marked relations keep their
// constant in the pool: a path for them beside this one costs the hot loop
// its budget register.)
inline constexpr std::uint32_t kCompareShift = 28;
inline constexpr std::uint32_t kCompareSlotLimit = std::uint32_t{1} << kCompareShift;
inline constexpr std::uint32_t kCompareBelow = 1, kCompareEqual = 2, kCompareAbove = 4;
inline constexpr std::uint32_t kCompareRightSlot = std::uint32_t{1} << 31;
inline constexpr std::uint32_t kCompareSlotShift = 15;
inline constexpr std::uint32_t kCompareImmediateSlots = std::uint32_t{1} << (kCompareShift - kCompareSlotShift);

// An Int immediate (above, and kSlotConstMark) is signed in the top
// kIntImmediateBits bits of the argument, so that the argument with the
// bits below cleared, sign-extended, is the value shifted as
// value::int_word_shifted shifts an Int's word (kIntWordShift = 17).
inline constexpr std::uint32_t kIntImmediateBits = 15;
inline constexpr std::uint32_t kIntImmediateShift = 32 - kIntImmediateBits;
inline constexpr std::uint32_t kIntImmediateField = ~std::uint32_t{0} << kIntImmediateShift;
constexpr bool fits_int_immediate(std::int64_t value) {
  return value >= -(std::int64_t{1} << (kIntImmediateBits - 1)) && value < (std::int64_t{1} << (kIntImmediateBits - 1));
}
constexpr std::uint32_t int_immediate_field(std::int64_t value) {
  return static_cast<std::uint32_t>(value) << kIntImmediateShift;
}
// The value of the immediate, shifted by kIntImmediateShift.
constexpr std::int64_t int_immediate_word(std::uint32_t arg) {
  return static_cast<std::int32_t>(arg & kIntImmediateField);
}
constexpr std::int64_t int_immediate_value(std::uint32_t arg) {
  return int_immediate_word(arg) >> kIntImmediateShift;
}

// The unmarked argument of a LocalConstLtJump testing slot `slot` < the
// Int `value`, or kNoCompareImmediate where the two do not fit it.
inline constexpr std::uint32_t kNoCompareImmediate = ~std::uint32_t{0};
constexpr std::uint32_t compare_immediate_arg(std::uint32_t slot, std::int64_t value) {
  if (slot >= kCompareImmediateSlots || !fits_int_immediate(value)) return kNoCompareImmediate;
  return slot << kCompareSlotShift | int_immediate_field(value) >> kIntImmediateShift;
}
// Its value, shifted as int_immediate_word shifts it.
constexpr std::int64_t compare_immediate_word(std::uint32_t arg) { return int_immediate_word(arg << kIntImmediateShift); }
static_assert(compare_immediate_word(compare_immediate_arg(5, -16384)) == std::int64_t{-16384} << kIntImmediateShift);
static_assert(compare_immediate_word(compare_immediate_arg(8191, 16383)) == std::int64_t{16383} << kIntImmediateShift);
static_assert(compare_immediate_arg(8192, 0) == kNoCompareImmediate &&
              compare_immediate_arg(0, 16384) == kNoCompareImmediate);
static_assert(compare_immediate_arg(8191, -1) < kCompareSlotLimit && compare_immediate_arg(8191, -1) >> kCompareSlotShift == 8191,
              "unmarked");

// The marks of a LocalConstAddStore or LocalConstSubStore that stores into
// the slot it reads, with an Int constant (`n = n + 1`, `j = j - 1`): the
// slot in bits 0..19, the step (the constant, negated for `-`) as a signed
// byte in bits 20..27, bit 31 the mark. Its handler then reads neither the
// constant nor the StoreLocal, and the slot's old value is the Int it
// stepped: nothing to release. It clears the marks before anything else
// reads the argument.
inline constexpr std::uint32_t kSlotStepMark = std::uint32_t{1} << 31;
inline constexpr std::uint32_t kSlotStepShift = 20;
inline constexpr std::uint32_t kSlotStepLimit = std::uint32_t{1} << kSlotStepShift;

// The marks of a LocalConstSub right behind a LoadScope (`f(n - 1)`, whose
// LoadScope pushes the difference with the function it finds), whose
// constant is an Int of kIntImmediateBits bits: bit 16 the mark, the value
// in bits 17..31 (int_immediate_word), the slot in bits 0..15 (a
// LocalConstSub's slot is always below kSlotConstLimit), so that the
// LoadScope reads neither the constant nor its tag. Behind a LoadScope,
// the triple exists only so (on another constant its LoadLocal is plain
// and the pair behind it runs next), so that the LoadScope need not test
// the mark. The LoadConst behind
// keeps the constant's index; the triple's own handler clears the marks
// before anything reads the argument as a slot.
inline constexpr std::uint32_t kSlotConstMark = std::uint32_t{1} << 16;
inline constexpr std::uint32_t kSlotConstLimit = kSlotConstMark;

// The argument of such a LocalConstSub, or 0 where the two do not fit it.
constexpr std::uint32_t slot_const_arg(std::uint32_t slot, std::int64_t value) {
  if (slot >= kSlotConstLimit || !fits_int_immediate(value)) return 0;
  return int_immediate_field(value) | kSlotConstMark | slot;
}
static_assert(int_immediate_value(slot_const_arg(7, -16384)) == -16384 &&
              int_immediate_value(slot_const_arg(0, 16383)) == 16383);
static_assert(slot_const_arg(kSlotConstLimit, 1) == 0 && slot_const_arg(0, 16384) == 0);
static_assert(kIntImmediateShift == 64 - brisel::value::kTagShift, "the immediate is an Int word's shifted form");

// The marks of a LocalItemSwap's argument: the list's slot in bits 0..6,
// the two keys' in 7..13 and 14..20, t's in 21..27 (a LocalItemCopy's: s,
// k, m and j).
inline constexpr std::uint32_t kSwapSlotsMark = std::uint32_t{1} << 31;
inline constexpr std::uint32_t kSwapSlotLimit = 128;
inline constexpr std::uint32_t kShiftSub = std::uint32_t{1} << 28;

// The most targets a LocalUnpack stores.
inline constexpr std::uint32_t kUnpackSlots = 8;

// The most operands a BuildStringDeferred takes.
inline constexpr std::uint32_t kDeferredParts = 16;
inline constexpr std::uint32_t kDeferredCount = 0x1F;
inline constexpr std::uint32_t kDeferredAppend = std::uint32_t{1} << 5;
// The mark of a FormatDeferred that loads a constant.
inline constexpr std::uint32_t kDeferredConstMark = std::uint32_t{1} << 31;
// The constant parts of a BuildStringDeferred: bit kDeferredConstShift
// + i for part i, for the first kDeferredConstParts parts.
inline constexpr std::uint32_t kDeferredConstShift = 6;
inline constexpr std::uint32_t kDeferredConstParts = 10;

// A branch on a bool constant (`LoadConst True; JumpIfFalse t`, the head
// of `while True`), no jump landing on the branch, is a plain Jump in the
// hot form, to where the branch would go: the constant pushed and popped
// leaves nothing behind.

// The jump of a short circuit (`ToBool; JumpIfFalseOrPop t` of `and`,
// `ToBool; JumpIfTrueOrPop t` of `or`) whose target is another such jump
// or a conditional jump (`while a and b`, `if a or b`) goes, in the hot
// form, where that chain sends its Bool, popping it on the way if the
// chain does: a JumpIfFalse or JumpIfTrue to there, or the same jump to
// the end of the chain. A Bool's truth is fixed and asks nothing, so
// skipping the jumps between changes nothing but the dispatches. Only
// forward, and only where every jump landing on the rewritten one also
// carries a ToBool's Bool.
//
// TruthJump is `ToBool; JumpIfFalse t` (or JumpIfTrue, as the hot form
// has it after the rewrite above): an immediate's truth by ToBool's rule
// and the branch on it in one step. On a word that is no immediate the
// ToBool runs alone.
enum class TruthHotOp : std::uint8_t { TruthJump = 123 };
static_assert(static_cast<unsigned>(FieldHotOp::FieldIntJump) < static_cast<unsigned>(TruthHotOp::TruthJump) &&
              static_cast<unsigned>(TruthHotOp::TruthJump) < static_cast<unsigned>(AsideOp::DictBump));

// The hot form of `code`, whose name table is `names` (for the method
// names of LocalMethod; without it, no LocalMethod) and constant table
// `constants` (for the branches on a constant and the text constants a
// FormatDeferred may load; without it, neither).
std::vector<brisel::vm::Instruction> fuse_hot_pairs(std::span<const brisel::vm::Instruction> code,
                                                    std::span<const std::string> names = {},
                                                    std::span<const brisel::value::Value> constants = {});

}  // namespace brisel::kiln::vm
