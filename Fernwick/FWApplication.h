// The library's application object and the COM initialisation of the loading thread.
#pragma once

namespace fw {

// The library's one application object: made at load, released at unload. It has no
// state of its own.
class TFWApplication {};

// The application object, made on first call.
TFWApplication& GetApplication();

// At load: initialises COM on the calling thread and checks that no application object
// exists yet (throws std::logic_error when one does).
void InitApplication();

// At unload: releases the application object, then uninitialises COM when its
// initialisation at load succeeded.
void DoneApplication();

}  // namespace fw
