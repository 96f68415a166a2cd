#ifndef ZOR_MAIN_MAIN_H
#define ZOR_MAIN_MAIN_H

// The start-up steps that main runs on the main thread, in this order: Init, (the
// daemon step), CaInit (ca/ca.h), NetInit, Check. A false answer ends start-up: the
// caller runs CaCleanup and ends the process with status 0.

// Seeds the C random generator, then configuration, log, accounts and database, and
// installs the HTTP API's start for CaInit. false
// after printing "Failed to initialize log!", "Failed to initialize certification!" or
// "Failed to initialize database!" for the step that failed.
bool Init();

// Creates the configuration; must be the first to do so. false when config.json could
// not be read.
bool InitConfig();

// Sets up the logger from the configuration's "log" record; false when that failed.
bool InitLog();

// Loads or creates the node's accounts; false when the key directory can neither be
// found nor created or when no default account could be made and saved. A key
// archive that yields no account ends the process with status 1 instead.
bool InitAccount();

// Registers the network-level handlers in the dispatcher (no network is started).
// Start-up only; NetInit calls it, the fuzz harnesses too.
void RegisterNetCallbacks();

// Starts the task pools, registers the network-level handlers and starts the network.
// false when the network could not be started (no usable own address, no default
// account); the node does not run without its network.
bool NetInit();

// Compares the stored genesis block with the built-in one. false when none could be
// read (silently) or when it differs ("The current version data is inconsistent with
// the new version !").
bool Check();

#endif
