// Shared numbers and helpers for the whole station.

#define TILE_SIZE 32
#define HALF_TILE (TILE_SIZE / 2)
#define LAYER_FLOOR 2
#define LAYER_OBJ 3
#define LAYER_MOB 4
#define LAYER_ABOVE(l) ((l) + 0.1)

#define COLOR_HULL rgb(96, 104, 112)
#define COLOR_WARNING rgb(255, 200, 0)

#define FLAG_ANCHORED (1<<0)
#define FLAG_CONDUCTS (1<<1)
#define FLAG_HEAVY    (1<<2)

#define MINUTES *600
#define SECONDS *10

#ifndef STATION_NAME
#define STATION_NAME "Kelpford Harbour"
#endif
