// A host for Caller: the system itself has none.
#include "caller/cppcall.h"

int main() {
    Caller caller;
    caller.call();
    return 0;
}
