#pragma once

// The extension runtime. An extension's process entry hands control here at once: it reads the
// main bundle's Info.plist, finds the host of the extension point named there and runs it.
// Answers --version itself, with the bundle's CFBundleShortVersionString. Returns the process's
// exit status.
int NSExtensionMain(int argc, char** argv);
