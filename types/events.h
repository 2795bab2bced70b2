// Every event the client hands to its handlers. See events/event.h for how
// handlers receive them and tell them apart.
#pragma once

#include "types/events/appstate.h"
#include "types/events/call.h"
#include "types/events/connection.h"
#include "types/events/event.h"
#include "types/events/group.h"
#include "types/events/history.h"
#include "types/events/identity.h"
#include "types/events/message.h"
#include "types/events/newsletter.h"
#include "types/events/pairing.h"
