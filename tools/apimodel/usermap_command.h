// `apimodel usermap FILE`: the user dictionaries of a JSON array fed to one user session's user
// map (in a private container that is removed afterwards).
#pragma once

#include <string>

#include "platform/objects/object.h"

/// Prints {"users": <distinct canonical users>, "pks": [...], "announced": <count>} for the array
/// `json` read from `path`; the pks in the order their users first appeared. Returns the exit
/// status: 0, or 1 (one line on standard error) when `json` is not an array or an element is not
/// an object.
int apimodelUserMapCommand(const platform::Id& json, const std::string& path);
