// Build switches: which optional content is compiled in.

#define HOLIDAYS 1
#define LOW_POWER_MODE 0

#if HOLIDAYS && !LOW_POWER_MODE
#define FESTIVE_LIGHTS 1
#else
#define FESTIVE_LIGHTS 0
#endif

#ifdef DEBUG
var/global/debug_build = 1
#else
var/global/debug_build = 0
#endif

var/const/station_name = STATION_NAME
var/const/max_crew = 24 + 2 * 4
