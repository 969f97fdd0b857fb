// nostubs.cpp -- calls the module's entry points with interpreter records that offer no
// usable stub table (none, and one with the wrong magic number) and prints the message
// they leave.  Each must fail with TCL_ERROR and touch nothing but the record itself.
//
//   nostubs <module>   prints the message when all entry points agree, else what differs

#include <dlfcn.h>
#include <initializer_list>
#include <stdio.h>
#include <string.h>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: nostubs module\n");
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == 0) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  static const char* entries[] = {"Dv7tcl_Init", "Dv_Init", "Dv7tcl_SafeInit", "Dv_SafeInit"};
  static const FakeStubs wrongMagic = {0x12345678, 0};
  const char* message = 0;
  int failures = 0;
  for (const char* entry : entries) {
    typedef int InitProc(void*);
    InitProc* init = (InitProc*)dlsym(module, entry);
    if (init == 0) {
      printf("%s: not exported\n", entry);
      ++failures;
      continue;
    }
    for (const void* table : {(const void*)0, (const void*)&wrongMagic}) {
      FakeInterp interp = {0, 0, 0, table};
      int rc = init(&interp);
      if (rc != 1 || interp.result == 0 || interp.freeProc != 0) {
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
  if (failures == 0 && message != 0)
    printf("%s\n", message);
  return failures == 0 ? 0 : 1;
}
