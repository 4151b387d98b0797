// The empty stand-in for the generated names. A program that links the run time without the
// generated classes has no generated row that reads them; where the generated library is linked,
// its definition takes the place of this weak one.
#include "apimodels/runtime/value_object.h"

[[gnu::weak]] extern const char kQMAPIGeneratedNames[] = "";
