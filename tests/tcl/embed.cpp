// embed.cpp -- checks of the module that a Tcl script cannot make, run from a program
// that embeds Tcl itself.
//
//   embed nostubs <module>    calls every entry point with interpreter records that offer
//                             no usable stub table (none, and one with the wrong magic);
//                             each must fail and leave its message in the record alone
//   embed dispatch <module>   calls a dv:: command procedure for another interpreter and
//                             with no command object, and converts a value to a cursor in
//                             an interpreter that has no workspace
//   embed viewobject <module> calls a view object's command procedure for another
//                             interpreter and with no object, then for its own
//
// Prints one line per check (the message each left) and exits non-zero on a mismatch.

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <tcl.h>

#include <initializer_list>
#include <vector>

namespace {

// The leading fields of a Tcl 8 interpreter record.
struct FakeInterp {
  char* result;
  void (*freeProc)(char*);
  int errorLine;
  const void* stubTable;
};

struct FakeStubs {
  int magic;
  void* hooks;
};

typedef int InitProc(Tcl_Interp*);

int NoStubs(void* module) {
  static const char* entries[] = {"Dv7tcl_Init", "Dv_Init", "Dv7tcl_SafeInit", "Dv_SafeInit"};
  static const FakeStubs wrongMagic = {0x12345678, 0};
  const char* message = 0;
  int failures = 0;
  for (const char* entry : entries) {
    InitProc* init = (InitProc*)dlsym(module, entry);
    if (init == 0) {
      printf("%s: not exported\n", entry);
      ++failures;
      continue;
    }
    for (const void* table : {(const void*)0, (const void*)&wrongMagic}) {
      FakeInterp interp = {0, 0, 0, table};
      int rc = init((Tcl_Interp*)&interp);
      if (rc != TCL_ERROR || interp.result == 0 || interp.freeProc != 0) {
        printf("%s: returned %d\n", entry, rc);
        ++failures;
      } else if (message == 0) {
        message = interp.result;
      } else if (strcmp(message, interp.result) != 0) {
        printf("%s: %s\n", entry, interp.result);
        ++failures;
      }
    }
  }
  if (message != 0) printf("%s\n", message);
  return failures;
}

// Runs setup, then the command procedure of command with words (as a caller that does
// not use Tcl's non-recursive evaluation would), and checks that the loop body, which
// counts in ::n, ran as often as expected says.  Returns the number of failures.
int RunLoop(Tcl_Interp* interp, const char* setup, const char* command,
            std::initializer_list<const char*> words, const char* expected) {
  Tcl_CmdInfo info;
  if (Tcl_Eval(interp, setup) != TCL_OK || Tcl_Eval(interp, "set ::n 0") != TCL_OK ||
      !Tcl_GetCommandInfo(interp, command, &info)) {
    printf("loop setup failed: %s\n", Tcl_GetStringResult(interp));
    return 1;
  }
  std::vector<Tcl_Obj*> objv;
  for (const char* word : words) {
    objv.push_back(Tcl_NewStringObj(word, -1));
    Tcl_IncrRefCount(objv.back());
  }
  int rc = info.objProc(info.objClientData, interp, (int)objv.size(), objv.data());
  const char* count = Tcl_GetVar(interp, "::n", 0);
  printf("%s loop: %d, %s passes\n", command, rc, count != 0 ? count : "no");
  for (Tcl_Obj* word : objv) Tcl_DecrRefCount(word);
  return rc != TCL_OK || count == 0 || strcmp(count, expected) != 0;
}

int Dispatch(void* module) {
  InitProc* init = (InitProc*)dlsym(module, "Dv7tcl_Init");
  Tcl_Interp* owner = Tcl_CreateInterp();
  Tcl_Interp* other = Tcl_CreateInterp();
  if (init == 0 || init(owner) != TCL_OK) {
    printf("load failed: %s\n", Tcl_GetStringResult(owner));
    return 1;
  }
  Tcl_CmdInfo info;
  if (!Tcl_GetCommandInfo(owner, "dv::get", &info)) {
    printf("no dv::get\n");
    return 1;
  }
  Tcl_Obj* word = Tcl_NewStringObj("dv::get", -1);
  Tcl_IncrRefCount(word);
  int failures = 0;
  for (ClientData cd : {info.objClientData, (ClientData)0}) {
    Tcl_ResetResult(other);
    int rc = info.objProc(cd, other, 1, &word);
    printf("%d %s\n", rc, Tcl_GetStringResult(other));
    failures += rc != TCL_ERROR;
  }
  failures +=
      RunLoop(owner, "dv::file open db; dv::view layout db.t {a:I}; dv::view size db.t 4",
              "dv::loop", {"dv::loop", "c", "db.t", "incr ::n"}, "4");
  Tcl_Obj* text = Tcl_NewStringObj("db.people!3", -1);
  Tcl_IncrRefCount(text);
  const Tcl_ObjType* cursorType = Tcl_GetObjType("dvCursor");
  int rc = cursorType != 0 ? Tcl_ConvertToType(other, text, cursorType) : TCL_OK;
  printf("%d %s\n", rc, Tcl_GetStringResult(other));
  failures += rc != TCL_ERROR;
  rc = Tcl_ConvertToType(owner, text, cursorType);
  printf("%d %s\n", rc, Tcl_GetString(text));
  failures += rc != TCL_OK;
  Tcl_DecrRefCount(text);
  Tcl_DecrRefCount(word);
  Tcl_DeleteInterp(other);
  Tcl_DeleteInterp(owner);
  return failures;
}

int ViewObject(void* module) {
  InitProc* init = (InitProc*)dlsym(module, "Dv7tcl_Init");
  Tcl_Interp* owner = Tcl_CreateInterp();
  Tcl_Interp* other = Tcl_CreateInterp();
  if (init == 0 || init(owner) != TCL_OK || Tcl_Eval(owner, "dv::view new obj") != TCL_OK) {
    printf("load failed: %s\n", Tcl_GetStringResult(owner));
    return 1;
  }
  Tcl_CmdInfo info;
  if (!Tcl_GetCommandInfo(owner, "obj", &info)) {
    printf("no view object\n");
    return 1;
  }
  Tcl_Obj* words[2] = {Tcl_NewStringObj("obj", -1), Tcl_NewStringObj("size", -1)};
  for (Tcl_Obj* word : words) Tcl_IncrRefCount(word);
  int failures = 0;
  for (ClientData cd : {info.objClientData, (ClientData)0}) {
    Tcl_ResetResult(other);
    int rc = info.objProc(cd, other, 2, words);
    printf("%d %s\n", rc, Tcl_GetStringResult(other));
    failures += rc != TCL_ERROR;
  }
  int rc = info.objProc(info.objClientData, owner, 2, words);
  printf("%d %s\n", rc, Tcl_GetStringResult(owner));
  failures += rc != TCL_OK;
  for (Tcl_Obj* word : words) Tcl_DecrRefCount(word);
  // A caller outside Tcl's non-recursive evaluation still runs a loop's body for every
  // row.
  failures += RunLoop(owner, "obj size 3", "obj", {"obj", "loop", "i", "incr ::n"}, "3");
  Tcl_DeleteInterp(other);
  Tcl_DeleteInterp(owner);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "nostubs") != 0 && strcmp(argv[1], "dispatch") != 0 &&
                    strcmp(argv[1], "viewobject") != 0)) {
    fprintf(stderr, "usage: embed nostubs|dispatch|viewobject module\n");
    return 2;
  }
  Tcl_FindExecutable(argv[0]);
  void* module = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (module == 0) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  int failures = strcmp(argv[1], "nostubs") == 0    ? NoStubs(module)
                 : strcmp(argv[1], "dispatch") == 0 ? Dispatch(module)
                                                    : ViewObject(module);
  return failures == 0 ? 0 : 1;
}
