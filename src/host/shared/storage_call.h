#pragma once

// Which storage call failed, for the error code a host gives the failure: the same calls
// on every host, each of which maps its own errors.

namespace phonsort::host {

enum class StorageCall { OpenExisting, Create, Read, Write, Flush, Lock, Remove, Close, Other };

}
