// The interface between the engine and an external module library: the exported entry point
// names, their signatures, the module types and character sets, and the callback the engine
// hands a library. Both sides include this header; it depends on nothing of the engine, so a
// module builds from it alone. Every entry point returns one byte, non-zero for success.
//
// Entry points marked "text form" exist under one exported name with text arguments of the
// library's character set: KDBModuleChar<0> (char, ANSI code page) or KDBModuleChar<1>
// (char16_t, UTF-16). Sizes are 32-bit; a module handle is 32-bit and the library's own.
//
// Two-call transfers: the engine first calls with a null buffer and the entry point stores the
// size it needs in *Size (characters for text, bytes for streams); the engine then calls again
// with a buffer of exactly that size and *Size holding it. The answer may shorten *Size, never
// grow it; text carries no terminator.
#pragma once

#include <cstdint>
#include <type_traits>

namespace kdb {

// ---- Module types and character sets ---------------------------------------------------------

// What a library says it serves (ValidateKDBModule); 0 and 10 are the engine's own answers for a
// library that serves none or cannot be loaded.
constexpr int32_t KDBModuleTypeInvalid = 0;
constexpr int32_t KDBModuleTypeNotLoaded = 10;
constexpr int32_t KDBModuleTypeRoutines = 100;
constexpr int32_t KDBModuleTypeTextFilter = 200;
constexpr int32_t KDBModuleTypeWordGenerator = 300;
constexpr int32_t KDBModuleTypeMigrator = 400;

constexpr int32_t KDBModuleCharSetAnsi = 0;
constexpr int32_t KDBModuleCharSetUnicode = 1;
// The engine's answer when a library cannot be asked for its character set.
constexpr int32_t KDBModuleCharSetUnknown = 255;

template <int32_t CharSet>
using KDBModuleChar = std::conditional_t<CharSet == KDBModuleCharSetUnicode, char16_t, char>;

// The word buffer a word generator fills, in characters of its character set.
constexpr int32_t KDBModuleWordBufferSize = 1024;

// ---- The callback ---------------------------------------------------------------------------

// Requests a library may make through the callback. Data and DataSize per request:
// 1, 2: Data null asks the byte length of the folder text (into *DataSize); else, when
//       *DataSize is at least that length, the text is copied there without terminator.
// 3: Data is a percentage; *DataSize becomes 1 to go on, 0 when the session asks to stop.
// 4, 5: Data points at zero-terminated text of the library's character set.
constexpr int32_t KDBModuleCallbackConfigPath = 1;
constexpr int32_t KDBModuleCallbackTempTablesPath = 2;
constexpr int32_t KDBModuleCallbackProgress = 3;
constexpr int32_t KDBModuleCallbackStatus = 4;
constexpr int32_t KDBModuleCallbackLog = 5;

// Module: the engine's value identifying the module object, handed over at set-up and passed
// back unchanged. The engine answers False when anything went wrong on its side.
using TKDBModuleCallback = uint8_t (*)(void* Module, int32_t ID, intptr_t Data, int32_t* DataSize);

// ---- Entry point signatures -----------------------------------------------------------------

template <int32_t CharSet>
struct TKDBModuleEntryPoints {
  using C = KDBModuleChar<CharSet>;
  // Common, resolved at load.
  using ValidateKDBModule = uint8_t (*)(int32_t TypeOfModule);
  using ValidateKDBModuleCharacterSet = uint8_t (*)(int32_t CharacterSet);
  using SetKDBModuleCallbackFunction = uint8_t (*)(void* Module, TKDBModuleCallback Callback);
  using OpenKDBModule = uint8_t (*)(uint32_t* ModuleHandle);
  using GetKDBModuleErrorMsg = uint8_t (*)(uint32_t ModuleHandle, C* Text, int32_t* Size);  // text form
  using CloseKDBModule = uint8_t (*)(uint32_t ModuleHandle);
  // External routines. Params: the parameter-list stream, null when empty.
  using CallKDBRoutine = uint8_t (*)(uint32_t ModuleHandle, const C* RoutineName, const void* Params,
                                     int32_t ParamsSize);                                      // text form
  using GetKDBOutputParams = uint8_t (*)(uint32_t ModuleHandle, void* Buffer, int32_t* Size);  // bytes
  // Text filters. TextLength counts characters of the form.
  using CallKDBTextFilter = uint8_t (*)(uint32_t ModuleHandle, const C* FilterType, const C* Text,
                                        int32_t TextLength);                            // text form
  using GetKDBOutputText = uint8_t (*)(uint32_t ModuleHandle, C* Text, int32_t* Size);  // text form
  // Word generators: the next word at or after *Position (0-based, in characters), WordLength
  // characters of Word; *Position moves past it. WordLength 0 means no word is left.
  using CallKDBWordGenerator = uint8_t (*)(uint32_t ModuleHandle, int32_t Collation, const C* Text,
                                           int32_t TextLength, C* Word, int32_t WordSize, int32_t* WordLength,
                                           int32_t* Position, int32_t SearchWords);  // text form
  // Migrators: parameter-list streams in and out, then names and statements as text.
  using GetKDBParams = uint8_t (*)(uint32_t ModuleHandle, void* Buffer, int32_t* Size);
  using SetKDBParams = uint8_t (*)(uint32_t ModuleHandle, const void* Buffer, int32_t Size);
  // GetKDBObjectNames, GetKDBTableNames, GetKDBViewNames, GetKDBFunctionNames,
  // GetKDBProcedureNames: comma text (objects as Name=TYPE).
  using GetKDBNames = uint8_t (*)(uint32_t ModuleHandle, C* Text, int32_t* Size);
  // GetKDBIndexNames, GetKDBTriggerNames.
  using GetKDBTableItemNames = uint8_t (*)(uint32_t ModuleHandle, const C* TableName, C* Text, int32_t* Size);
  using GetKDBCreateObjectStatement = uint8_t (*)(uint32_t ModuleHandle, const C* ObjectName,
                                                  const C* ObjectType, int32_t PostCreate, C* Text,
                                                  int32_t* Size);
  // GetKDBCreateTableStatement, GetKDBCreateViewStatement, GetKDBCreateFunctionStatement,
  // GetKDBCreateProcedureStatement; also GetKDBInsertStatement and
  // GetKDBInsertParameterStatement, which take the table's name.
  using GetKDBNamedStatement = uint8_t (*)(uint32_t ModuleHandle, const C* Name, C* Text, int32_t* Size);
  // GetKDBCreateIndexStatement, GetKDBCreateTriggerStatement.
  using GetKDBTableItemStatement = uint8_t (*)(uint32_t ModuleHandle, const C* TableName, const C* Name,
                                               C* Text, int32_t* Size);
  using GetKDBRowsToInsert = uint8_t (*)(uint32_t ModuleHandle, const C* TableName, int32_t* RowsToInsert);
  // The next row's values as a parameter-list stream.
  using GetKDBInsertParameters = uint8_t (*)(uint32_t ModuleHandle, const C* TableName, void* Buffer,
                                             int32_t* Size);
  // Optional, asked once the library has loaded, before any instance is open: what the library
  // says of itself, as two-call text. Item KDBModuleVersionItem gives its version (a dotted
  // number, at most 15 characters), KDBModuleDescriptionItem a description. A library without
  // it (or one that answers False or nothing) is described by its file.
  using GetKDBModuleVersionInfo = uint8_t (*)(int32_t Item, C* Text, int32_t* Size);  // text form
};

// Items of GetKDBModuleVersionInfo.
constexpr int32_t KDBModuleVersionItem = 0;
constexpr int32_t KDBModuleDescriptionItem = 1;

// ---- Exported names -------------------------------------------------------------------------

// Every entry point the engine resolves, in this order; the engine keeps one slot per name.
enum TKDBModuleEntryPoint : int32_t {
  // Common, resolved at load.
  mepValidate,
  mepValidateCharSet,
  mepSetCallback,
  mepOpen,
  mepErrorMsg,
  mepClose,
  // Type 100.
  mepCallRoutine,
  mepGetOutputParams,
  // Type 200.
  mepCallTextFilter,
  mepGetOutputText,
  // Type 300.
  mepCallWordGenerator,
  // Type 400.
  mepGetParams,
  mepSetParams,
  mepGetObjectNames,
  mepGetCreateObjectStatement,
  mepGetTableNames,
  mepGetCreateTableStatement,
  mepGetIndexNames,
  mepGetCreateIndexStatement,
  mepGetTriggerNames,
  mepGetCreateTriggerStatement,
  mepGetViewNames,
  mepGetCreateViewStatement,
  mepGetFunctionNames,
  mepGetCreateFunctionStatement,
  mepGetProcedureNames,
  mepGetCreateProcedureStatement,
  mepGetRowsToInsert,
  mepGetInsertStatement,
  mepGetInsertParameterStatement,
  mepGetInsertParameters,
  // Optional, of any type: asked as the library loads.
  mepVersionInfo,
  mepCount
};

// Exported names by TKDBModuleEntryPoint.
inline constexpr const char* KDBModuleEntryPointNames[mepCount] = {
    "ValidateKDBModule",
    "ValidateKDBModuleCharacterSet",
    "SetKDBModuleCallbackFunction",
    "OpenKDBModule",
    "GetKDBModuleErrorMsg",
    "CloseKDBModule",
    "CallKDBRoutine",
    "GetKDBOutputParams",
    "CallKDBTextFilter",
    "GetKDBOutputText",
    "CallKDBWordGenerator",
    "GetKDBParams",
    "SetKDBParams",
    "GetKDBObjectNames",
    "GetKDBCreateObjectStatement",
    "GetKDBTableNames",
    "GetKDBCreateTableStatement",
    "GetKDBIndexNames",
    "GetKDBCreateIndexStatement",
    "GetKDBTriggerNames",
    "GetKDBCreateTriggerStatement",
    "GetKDBViewNames",
    "GetKDBCreateViewStatement",
    "GetKDBFunctionNames",
    "GetKDBCreateFunctionStatement",
    "GetKDBProcedureNames",
    "GetKDBCreateProcedureStatement",
    "GetKDBRowsToInsert",
    "GetKDBInsertStatement",
    "GetKDBInsertParameterStatement",
    "GetKDBInsertParameters",
    "GetKDBModuleVersionInfo",
};

}  // namespace kdb
