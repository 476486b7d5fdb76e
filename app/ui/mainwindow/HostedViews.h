// The Directory and Files views as tools of the main window. The controllers stay their
// callers' (the window only shows their views and reads their selection).
#pragma once
#include <memory>

#include "MainWindowTool.h"

class DirectoryViewController;
class FileTestsViewController;

std::unique_ptr<MainWindowTool> MakeDirectoryTool(DirectoryViewController* controller);
std::unique_ptr<MainWindowTool> MakeFilesTool(FileTestsViewController* controller);
