/*
 * Turns a null converter into kParamErr and otherwise passes TECDisposeConverter's result through.
 */
#include "names/ConverterDisposal.h"

StatusCode DisposeConverter(TECObjectRef converter) {
  if (!converter) return kParamErr;
  return static_cast<StatusCode>(TECDisposeConverter(converter));
}
