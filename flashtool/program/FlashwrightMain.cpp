// Flashwright: turns an HFS Plus volume of a flash drive into the product's recovery volume.
#include <cstdlib>

#include "BuildSequence.h"

int main(int argc, char** argv) { return FlashwrightMain(argc, argv, BuildSettings{}) & 0xFF; }
