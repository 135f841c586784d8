// The VM instruction set as one table: a row per opcode, in code order
// (the first row is code 1). Everything that lists opcodes derives from it:
// the `VMOpCode` enum and the member names (opcode.h), the jump and
// terminator sets, the fixed stack effects and the argument-kind checks of
// the bounds analysis (code_check.cpp), the peephole pass's jump handling.
//
// X(name, arg, pops, pushes, flags, family, meaning)
//   name    the member name; also the text of diagnostics, disassembly,
//           trace lines and profile keys.
//   arg     what the argument holds, a `VMArg` enumerator without its
//           prefix (opcode.h): None, Const, Name, OptName, Slot, Abs, Count,
//           Mode, Pattern, UnionSpec, CompositeSpec, GenericSpec, PrimKind,
//           Packed. The bounds analysis checks Const, Name, OptName, Slot,
//           Abs, Pattern, the three Spec kinds and PrimKind from this column
//           alone; Packed arguments are unpacked by their own case there.
//   pops, pushes
//           the stack effect on the fall-through path; V where the argument
//           or the frame's state decides (the row then has its case in
//           code_check.cpp's `variable_effect`).
//   flags   an or of: J the argument (or part of it) names an instruction;
//           G the instruction always jumps (no fall-through); T terminator,
//           no fall-through and no jump (the peephole pass's set); K on the
//           jump path the tested value stays (the fall-through path pops it);
//           R always raises (no fall-through for the stack walk; the peephole
//           pass still keeps what follows). 0 for none.
//   family  the case file that holds the opcode's handler in the kiln VM's
//           loops: brisel_kiln/src/vm/core/cases/<family>.inc in lower
//           case (Arith, Calls, Collections, Flow, Frame, Objects, Patterns),
//           Shared for a handler whose one text both loops run
//           (cases/shared.inc). tools/check-cases holds the files to it.
//   meaning one line: the stack before -> after, bottom to top.
// A jump path leaves the height before the instruction minus its pops,
// except with K (the height before).
//
// The VM's dispatch table derives from the same rows, slot 0 and the bytes
// past the last code going to the invalid-opcode handler:
//
//   #define BRISEL_VM_LABEL(name, ...) &&op_##name,
//   static void* labels[256] = {&&op_invalid, BRISEL_VM_OPCODES(BRISEL_VM_LABEL)};
//   // then fill labels[kOpcodeCount + 1 .. 255] with &&op_invalid
//
// so adding an opcode touches its row here, the compiler routine that emits
// it and its VM handler in its family's case file (plus a `variable_effect`
// case when its effect is V).
#pragma once

// clang-format off
#define BRISEL_VM_OPCODES(X)                                                                          \
  /* 1..21: operators, the numbers and names of the IR's first 21 opcodes */                          \
  X(Add,          None, 2, 1, 0, Arith, "a b -> a + b")                                                \
  X(Sub,          None, 2, 1, 0, Arith, "a b -> a - b")                                                \
  X(Mul,          None, 2, 1, 0, Arith, "a b -> a * b")                                                \
  X(FloorDiv,     None, 2, 1, 0, Arith, "a b -> a // b")                                               \
  X(Mod,          None, 2, 1, 0, Arith, "a b -> a % b")                                                \
  X(Pow,          None, 2, 1, 0, Arith, "a b -> a ** b")                                               \
  X(Neg,          None, 1, 1, 0, Arith, "a -> -a")                                                     \
  X(Pos,          None, 1, 1, 0, Arith, "a -> +a")                                                     \
  X(Eq,           None, 2, 1, 0, Arith, "a b -> a == b")                                               \
  X(Ne,           None, 2, 1, 0, Arith, "a b -> a != b")                                               \
  X(Lt,           None, 2, 1, 0, Arith, "a b -> a < b")                                                \
  X(Le,           None, 2, 1, 0, Arith, "a b -> a <= b")                                               \
  X(Gt,           None, 2, 1, 0, Arith, "a b -> a > b")                                                \
  X(Ge,           None, 2, 1, 0, Arith, "a b -> a >= b")                                               \
  X(Not,          None, 1, 1, 0, Arith, "a -> not a")                                                  \
  X(BAnd,         None, 2, 1, 0, Arith, "a b -> a & b")                                                \
  X(BOr,          None, 2, 1, 0, Arith, "a b -> a | b")                                                \
  X(BXor,         None, 2, 1, 0, Arith, "a b -> a ^ b")                                                \
  X(BNot,         None, 1, 1, 0, Arith, "a -> ~a")                                                     \
  X(LShift,       None, 2, 1, 0, Arith, "a b -> a << b")                                               \
  X(RShift,       None, 2, 1, 0, Arith, "a b -> a >> b")                                               \
  /* 22..25: attribute and item access */                                                             \
  X(GetAttr,      Name, 1, 1, 0, Objects, "obj -> obj.name")                                           \
  X(SetAttr,      Name, 2, 0, 0, Objects, "obj value -> (obj.name = value)")                           \
  X(GetItem,      Mode, V, 1, 0, Shared, "obj key -> item; 1: obj start stop step -> item")            \
  X(SetItem,      None, 3, 0, 0, Shared, "obj key value -> (obj[key] = value)")                        \
  /* 26..32 */                                                                                        \
  X(Broadcast,    Packed, V, 1, 0, Collections, "target operator [operand] -> result")                 \
  X(NdRecursion,  Mode, V, 1, 0, Collections, "data function -> result; 1: data -> result")            \
  X(NdMap,        Mode, V, 1, 0, Collections, "data function -> result; 1: data -> result")            \
  X(NdEmptyTopos, None, 0, 1, 0, Collections, "-> the empty topological order")                        \
  X(Nop,          None, 0, 0, 0, Frame, "nothing; removed by the peephole pass")                       \
  X(Breakpoint,   None, 0, 0, 0, Frame, "nothing; stops in the debugger")                              \
  X(Div,          None, 2, 1, 0, Arith, "a b -> a / b")                                                \
  /* 33..38 */                                                                                        \
  X(In,           None, 2, 1, 0, Arith, "a b -> a in b")                                               \
  X(NotIn,        None, 2, 1, 0, Arith, "a b -> a not in b")                                           \
  X(Is,           None, 2, 1, 0, Shared, "a b -> a is b")                                              \
  X(IsNot,        None, 2, 1, 0, Shared, "a b -> a is not b")                                          \
  X(ToBool,       None, 1, 1, 0, Arith, "a -> Bool")                                                   \
  X(TypeOf,       None, 1, 1, 0, Arith, "a -> a value naming its type")                                \
  /* 39..47: loads, stores and stack */                                                               \
  X(LoadConst,    Const, 0, 1, 0, Shared, "-> constant")                                               \
  X(LoadLocal,    Slot, 0, 1, 0, Shared, "-> value of the slot")                                       \
  X(StoreLocal,   Slot, 1, 0, 0, Shared, "value -> (stored in the slot)")                              \
  X(LoadScope,    Name, 0, 1, 0, Calls, "-> value of the name in the scope")                           \
  X(StoreScope,   Name, 1, 0, 0, Shared, "value -> (bound in the scope)")                              \
  X(LoadGlobal,   Name, 0, 1, 0, Shared, "-> value of the global")                                     \
  X(PopTop,       None, 1, 0, 0, Frame, "a -> (dropped)")                                              \
  X(DupTop,       None, 1, 2, 0, Shared, "a -> a a")                                                   \
  X(RotTwo,       None, 2, 2, 0, Frame, "a b -> b a")                                                  \
  /* 48..54: jumps */                                                                                 \
  X(Jump,               Abs, 0, 0, J | G, Shared, "jumps")                                             \
  X(JumpIfFalse,        Abs, 1, 0, J, Frame, "c -> (jumps when c is false)")                           \
  X(JumpIfTrue,         Abs, 1, 0, J, Frame, "c -> (jumps when c is true)")                            \
  X(JumpIfFalseOrPop,   Abs, 1, 0, J | K, Frame, "c -> c and jumps when false, else pops c")           \
  X(JumpIfTrueOrPop,    Abs, 1, 0, J | K, Frame, "c -> c and jumps when true, else pops c")            \
  X(JumpIfNone,         Abs, 1, 0, J, Shared, "c -> (jumps when c is nil)")                            \
  X(JumpIfNotNoneOrPop, Abs, 1, 0, J | K, Frame, "c -> c and jumps when not nil, else pops c")         \
  /* 55..58: iteration */                                                                             \
  X(GetIter,      None, 1, 1, 0, Shared, "iterable -> iterator")                                       \
  X(ForIter,      Abs, 1, 2, J, Shared, "iterator -> iterator item; exhausted: pops it and jumps")     \
  X(ForRangeInt,  Packed, 0, 0, J, Flow, "nothing; jumps to the exit once the loop variable passes the stop") \
  X(ForRangeStep, Packed, 0, 0, J | G, Flow, "nothing; steps the loop variable and jumps to the head") \
  /* 59..64: calls */                                                                                 \
  X(Call,         Count, V, 1, 0, Shared, "callee args -> result")                                     \
  X(CallKw,       Packed, V, 1, 0, Calls, "callee positionals keyword-values names -> result")         \
  X(CallMethod,   Packed, V, 1, 0, Shared, "receiver args -> result")                                  \
  X(TailCall,     Count, V, 1, 0, Shared, "callee args -> (replaces the activation)")                  \
  X(Return,       None, 1, 0, T, Calls, "value -> (frame ends)")                                       \
  X(MakeFunction, Packed, V, 1, 0, Calls, "defaults code -> function")                                 \
  /* 65..71: builders */                                                                              \
  X(BuildList,    Count, V, 1, 0, Shared, "n values -> list")                                          \
  X(BuildTuple,   Count, V, 1, 0, Shared, "n values -> tuple")                                         \
  X(BuildSet,     Count, V, 1, 0, Collections, "n values -> set")                                      \
  X(BuildDict,    Count, V, 1, 0, Collections, "n key-value pairs -> dict")                            \
  X(BuildSlice,   Count, V, 1, 0, Collections, "n bounds -> slice")                                    \
  X(FormatValue,  Packed, V, 1, 0, Shared, "value [spec] -> text")                                     \
  X(BuildString,  Count, V, 1, 0, Shared, "n texts -> text")                                           \
  /* 72..75: loop blocks */                                                                           \
  X(PushBlock,    Packed, 0, 0, 0, Frame, "nothing; opens a block")                                    \
  X(PopBlock,     Mode, 0, 0, 0, Frame, "nothing; closes the innermost block")                         \
  X(Break,        None, 0, 0, T, Frame, "leaves the loop")                                             \
  X(Continue,     None, 0, 0, T, Frame, "continues the loop")                                          \
  /* 76..80: pattern matching */                                                                      \
  X(MatchPattern,         None, 0, 0, 0, Patterns, "fails: no longer emitted")                         \
  X(MatchPatternVM,       Pattern, 1, 1, 0, Patterns, "subject -> true on a match (bindings pending), else nil") \
  X(MatchAssignPatternVM, Pattern, 1, 1, 0, Patterns, "value -> true (bindings pending), or raises")   \
  X(BindMatch,            None, V, 0, 0, Patterns, "result -> (bindings stored); nothing without bindings") \
  X(MatchFail,            Const, 0, 0, R, Patterns, "raises the constant's text")                      \
  /* 81..89 */                                                                                        \
  X(UnpackSequence, Count, V, V, 0, Shared, "sequence -> items, the first on top")                     \
  X(UnpackEx,       Packed, V, V, 0, Shared, "sequence -> items with a list in the starred position")  \
  X(MakeStruct,     Const, V, 0, 0, Objects, "n defaults -> (struct type registered and bound)")       \
  X(MakeTrait,      Const, V, 0, 0, Objects, "n defaults -> (trait registered and bound)")             \
  X(MakeEnum,       Const, 0, 0, 0, Objects, "(enum registered and bound)")                            \
  X(Halt,           None, 0, 0, T, Frame, "ends the module's run")                                     \
  X(Exit,           Mode, V, 0, T, Frame, "[code] -> (ends the run)")                                  \
  X(Globals,        None, 0, 1, 0, Frame, "-> mapping of the globals")                                 \
  X(Locals,         None, 0, 1, 0, Frame, "-> mapping of the locals")                                  \
  /* 90..97: exception handling */                                                                    \
  X(SetupExcept,    Abs, 0, 0, J, Flow, "installs an except handler at the current height")            \
  X(SetupFinally,   Abs, 0, 0, J, Flow, "installs a finally handler at the current height")            \
  X(PopHandler,     None, 0, 0, 0, Flow, "removes the innermost handler")                              \
  X(Raise,          Mode, V, 0, T, Flow, "value -> (raises); 1: re-raises")                            \
  X(CheckExcMatch,  Const, 0, 1, 0, Flow, "-> Bool: the current exception has the named type")         \
  X(LoadException,  Mode, V, 1, 0, Flow, "-> the exception's message; 1: its three-item tuple")        \
  X(ResumeUnwind,   None, 0, 0, T, Flow, "continues a pending unwind")                                 \
  X(ClearException, None, 0, 0, 0, Flow, "clears the exception being handled")                         \
  /* 98..100 */                                                                                       \
  X(MakeUnion,      Const, 0, 0, 0, Objects, "(union registered and bound)")                           \
  X(PatchClosure,   Name, 2, 0, 0, Calls, "f g -> (g's capture of the name patched into f)")           \
  X(CheckType,      PrimKind, 1, 1, 0, Patterns, "value -> value, checked as the primitive kind")      \
  /* 101..107: arithmetic specialised by operand type */                                              \
  X(AddInt,         None, 2, 1, 0, Arith, "a b -> a + b, integers")                                    \
  X(AddFloat,       None, 2, 1, 0, Arith, "a b -> a + b, floats")                                      \
  X(SubInt,         None, 2, 1, 0, Arith, "a b -> a - b, integers")                                    \
  X(SubFloat,       None, 2, 1, 0, Arith, "a b -> a - b, floats")                                      \
  X(MulInt,         None, 2, 1, 0, Arith, "a b -> a * b, integers")                                    \
  X(MulFloat,       None, 2, 1, 0, Arith, "a b -> a * b, floats")                                      \
  X(DivFloat,       None, 2, 1, 0, Arith, "a b -> a / b, floats")                                      \
  /* 108..112: type checks */                                                                         \
  X(CheckNominal,   Name, 1, 1, 0, Patterns, "value -> value, checked against the named type")         \
  X(CheckUnion,     UnionSpec, 1, 1, 0, Patterns, "value -> value, checked against the union spec")    \
  X(CheckComposite, CompositeSpec, 1, 1, 0, Patterns, "value -> value, checked against the composite spec") \
  X(CheckGeneric,   GenericSpec, 1, 1, 0, Patterns, "value -> value, checked against the generic spec") \
  X(CheckCallable,  Count, 1, 1, 0, Patterns, "value -> value, checked callable with n parameters")   \
  /* 113: a pragma the run applies */                                                                 \
  X(Pragma,         None, 2, 1, 0, Frame, "directive value -> nil; the host's ND settings from here on")
// clang-format on
