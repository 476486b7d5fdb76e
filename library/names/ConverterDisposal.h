// Giving back a text converter made by TECCreateConverter.
#pragma once
#include "TextEncodingConverter.h"
#include "core/StatusCodes.h"

// Disposes of the converter: its disposal's status, kParamErr when there is none.
StatusCode DisposeConverter(TECObjectRef converter);
