// The VM instruction set as one table: a row per opcode, in code order
// (the first row is code 1). Everything that lists opcodes derives from it:
// the `VMOpCode` enum and the member names (opcode.h), the jump and
// terminator sets, the fixed stack effects and the argument-kind checks of
// the bounds analysis (code_check.cpp), the peephole pass's jump handling.
//
// X(name, arg, pops, pushes, flags, meaning)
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
// it and its VM handler (plus a `variable_effect` case when its effect is V).
#pragma once

// clang-format off
#define BRISEL_VM_OPCODES(X)                                                                          \
  /* 1..21: operators, the numbers and names of the IR's first 21 opcodes */                          \
  X(Add,          None, 2, 1, 0, "a b -> a + b")                                                       \
  X(Sub,          None, 2, 1, 0, "a b -> a - b")                                                       \
  X(Mul,          None, 2, 1, 0, "a b -> a * b")                                                       \
  X(FloorDiv,     None, 2, 1, 0, "a b -> a // b")                                                      \
  X(Mod,          None, 2, 1, 0, "a b -> a % b")                                                       \
  X(Pow,          None, 2, 1, 0, "a b -> a ** b")                                                      \
  X(Neg,          None, 1, 1, 0, "a -> -a")                                                            \
  X(Pos,          None, 1, 1, 0, "a -> +a")                                                            \
  X(Eq,           None, 2, 1, 0, "a b -> a == b")                                                      \
  X(Ne,           None, 2, 1, 0, "a b -> a != b")                                                      \
  X(Lt,           None, 2, 1, 0, "a b -> a < b")                                                       \
  X(Le,           None, 2, 1, 0, "a b -> a <= b")                                                      \
  X(Gt,           None, 2, 1, 0, "a b -> a > b")                                                       \
  X(Ge,           None, 2, 1, 0, "a b -> a >= b")                                                      \
  X(Not,          None, 1, 1, 0, "a -> not a")                                                         \
  X(BAnd,         None, 2, 1, 0, "a b -> a & b")                                                       \
  X(BOr,          None, 2, 1, 0, "a b -> a | b")                                                       \
  X(BXor,         None, 2, 1, 0, "a b -> a ^ b")                                                       \
  X(BNot,         None, 1, 1, 0, "a -> ~a")                                                            \
  X(LShift,       None, 2, 1, 0, "a b -> a << b")                                                      \
  X(RShift,       None, 2, 1, 0, "a b -> a >> b")                                                      \
  /* 22..25: attribute and item access */                                                             \
  X(GetAttr,      Name, 1, 1, 0, "obj -> obj.name")                                                    \
  X(SetAttr,      Name, 2, 0, 0, "obj value -> (obj.name = value)")                                    \
  X(GetItem,      Mode, V, 1, 0, "obj key -> item; 1: obj start stop step -> item")                    \
  X(SetItem,      None, 3, 0, 0, "obj key value -> (obj[key] = value)")                                \
  /* 26..32 */                                                                                        \
  X(Broadcast,    Packed, V, 1, 0, "target operator [operand] -> result")                              \
  X(NdRecursion,  Mode, V, 1, 0, "data function -> result; 1: data -> result")                         \
  X(NdMap,        Mode, V, 1, 0, "data function -> result; 1: data -> result")                         \
  X(NdEmptyTopos, None, 0, 1, 0, "-> the empty topological order")                                     \
  X(Nop,          None, 0, 0, 0, "nothing; removed by the peephole pass")                              \
  X(Breakpoint,   None, 0, 0, 0, "nothing; stops in the debugger")                                     \
  X(Div,          None, 2, 1, 0, "a b -> a / b")                                                       \
  /* 33..38 */                                                                                        \
  X(In,           None, 2, 1, 0, "a b -> a in b")                                                      \
  X(NotIn,        None, 2, 1, 0, "a b -> a not in b")                                                  \
  X(Is,           None, 2, 1, 0, "a b -> a is b")                                                      \
  X(IsNot,        None, 2, 1, 0, "a b -> a is not b")                                                  \
  X(ToBool,       None, 1, 1, 0, "a -> Bool")                                                          \
  X(TypeOf,       None, 1, 1, 0, "a -> a value naming its type")                                       \
  /* 39..47: loads, stores and stack */                                                               \
  X(LoadConst,    Const, 0, 1, 0, "-> constant")                                                       \
  X(LoadLocal,    Slot, 0, 1, 0, "-> value of the slot")                                               \
  X(StoreLocal,   Slot, 1, 0, 0, "value -> (stored in the slot)")                                      \
  X(LoadScope,    Name, 0, 1, 0, "-> value of the name in the scope")                                  \
  X(StoreScope,   Name, 1, 0, 0, "value -> (bound in the scope)")                                      \
  X(LoadGlobal,   Name, 0, 1, 0, "-> value of the global")                                             \
  X(PopTop,       None, 1, 0, 0, "a -> (dropped)")                                                     \
  X(DupTop,       None, 1, 2, 0, "a -> a a")                                                           \
  X(RotTwo,       None, 2, 2, 0, "a b -> b a")                                                         \
  /* 48..54: jumps */                                                                                 \
  X(Jump,               Abs, 0, 0, J | G, "jumps")                                                     \
  X(JumpIfFalse,        Abs, 1, 0, J, "c -> (jumps when c is false)")                                  \
  X(JumpIfTrue,         Abs, 1, 0, J, "c -> (jumps when c is true)")                                   \
  X(JumpIfFalseOrPop,   Abs, 1, 0, J | K, "c -> c and jumps when false, else pops c")                  \
  X(JumpIfTrueOrPop,    Abs, 1, 0, J | K, "c -> c and jumps when true, else pops c")                   \
  X(JumpIfNone,         Abs, 1, 0, J, "c -> (jumps when c is nil)")                                    \
  X(JumpIfNotNoneOrPop, Abs, 1, 0, J | K, "c -> c and jumps when not nil, else pops c")                \
  /* 55..58: iteration */                                                                             \
  X(GetIter,      None, 1, 1, 0, "iterable -> iterator")                                               \
  X(ForIter,      Abs, 1, 2, J, "iterator -> iterator item; exhausted: pops it and jumps")             \
  X(ForRangeInt,  Packed, 0, 0, J, "nothing; jumps to the exit once the loop variable passes the stop") \
  X(ForRangeStep, Packed, 0, 0, J | G, "nothing; steps the loop variable and jumps to the head")       \
  /* 59..64: calls */                                                                                 \
  X(Call,         Count, V, 1, 0, "callee args -> result")                                             \
  X(CallKw,       Packed, V, 1, 0, "callee positionals keyword-values names -> result")                \
  X(CallMethod,   Packed, V, 1, 0, "receiver args -> result")                                          \
  X(TailCall,     Count, V, 1, 0, "callee args -> (replaces the activation)")                          \
  X(Return,       None, 1, 0, T, "value -> (frame ends)")                                              \
  X(MakeFunction, Packed, V, 1, 0, "defaults code -> function")                                       \
  /* 65..71: builders */                                                                              \
  X(BuildList,    Count, V, 1, 0, "n values -> list")                                                  \
  X(BuildTuple,   Count, V, 1, 0, "n values -> tuple")                                                 \
  X(BuildSet,     Count, V, 1, 0, "n values -> set")                                                   \
  X(BuildDict,    Count, V, 1, 0, "n key-value pairs -> dict")                                         \
  X(BuildSlice,   Count, V, 1, 0, "n bounds -> slice")                                                 \
  X(FormatValue,  Packed, V, 1, 0, "value [spec] -> text")                                             \
  X(BuildString,  Count, V, 1, 0, "n texts -> text")                                                   \
  /* 72..75: loop blocks */                                                                           \
  X(PushBlock,    Packed, 0, 0, 0, "nothing; opens a block")                                           \
  X(PopBlock,     Mode, 0, 0, 0, "nothing; closes the innermost block")                                \
  X(Break,        None, 0, 0, T, "leaves the loop")                                                    \
  X(Continue,     None, 0, 0, T, "continues the loop")                                                 \
  /* 76..80: pattern matching */                                                                      \
  X(MatchPattern,         None, 0, 0, 0, "fails: no longer emitted")                                   \
  X(MatchPatternVM,       Pattern, 1, 1, 0, "subject -> true on a match (bindings pending), else nil") \
  X(MatchAssignPatternVM, Pattern, 1, 1, 0, "value -> true (bindings pending), or raises")             \
  X(BindMatch,            None, V, 0, 0, "result -> (bindings stored); nothing without bindings")      \
  X(MatchFail,            Const, 0, 0, R, "raises the constant's text")                                \
  /* 81..89 */                                                                                        \
  X(UnpackSequence, Count, V, V, 0, "sequence -> items, the first on top")                             \
  X(UnpackEx,       Packed, V, V, 0, "sequence -> items with a list in the starred position")          \
  X(MakeStruct,     Const, V, 0, 0, "n defaults -> (struct type registered and bound)")                \
  X(MakeTrait,      Const, V, 0, 0, "n defaults -> (trait registered and bound)")                      \
  X(MakeEnum,       Const, 0, 0, 0, "(enum registered and bound)")                                     \
  X(Halt,           None, 0, 0, T, "ends the module's run")                                            \
  X(Exit,           Mode, V, 0, T, "[code] -> (ends the run)")                                         \
  X(Globals,        None, 0, 1, 0, "-> mapping of the globals")                                        \
  X(Locals,         None, 0, 1, 0, "-> mapping of the locals")                                         \
  /* 90..97: exception handling */                                                                    \
  X(SetupExcept,    Abs, 0, 0, J, "installs an except handler at the current height")                  \
  X(SetupFinally,   Abs, 0, 0, J, "installs a finally handler at the current height")                  \
  X(PopHandler,     None, 0, 0, 0, "removes the innermost handler")                                    \
  X(Raise,          Mode, V, 0, T, "value -> (raises); 1: re-raises")                                  \
  X(CheckExcMatch,  Const, 0, 1, 0, "-> Bool: the current exception has the named type")               \
  X(LoadException,  Mode, V, 1, 0, "-> the exception's message; 1: its three-item tuple")              \
  X(ResumeUnwind,   None, 0, 0, T, "continues a pending unwind")                                       \
  X(ClearException, None, 0, 0, 0, "clears the exception being handled")                               \
  /* 98..100 */                                                                                       \
  X(MakeUnion,      Const, 0, 0, 0, "(union registered and bound)")                                    \
  X(PatchClosure,   Name, 2, 0, 0, "f g -> (g's capture of the name patched into f)")                  \
  X(CheckType,      PrimKind, 1, 1, 0, "value -> value, checked as the primitive kind")                \
  /* 101..107: arithmetic specialised by operand type */                                              \
  X(AddInt,         None, 2, 1, 0, "a b -> a + b, integers")                                           \
  X(AddFloat,       None, 2, 1, 0, "a b -> a + b, floats")                                             \
  X(SubInt,         None, 2, 1, 0, "a b -> a - b, integers")                                           \
  X(SubFloat,       None, 2, 1, 0, "a b -> a - b, floats")                                             \
  X(MulInt,         None, 2, 1, 0, "a b -> a * b, integers")                                           \
  X(MulFloat,       None, 2, 1, 0, "a b -> a * b, floats")                                             \
  X(DivFloat,       None, 2, 1, 0, "a b -> a / b, floats")                                             \
  /* 108..112: type checks */                                                                         \
  X(CheckNominal,   Name, 1, 1, 0, "value -> value, checked against the named type")                   \
  X(CheckUnion,     UnionSpec, 1, 1, 0, "value -> value, checked against the union spec")              \
  X(CheckComposite, CompositeSpec, 1, 1, 0, "value -> value, checked against the composite spec")      \
  X(CheckGeneric,   GenericSpec, 1, 1, 0, "value -> value, checked against the generic spec")          \
  X(CheckCallable,  Count, 1, 1, 0, "value -> value, checked callable with n parameters")
// clang-format on
