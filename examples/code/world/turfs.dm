// Floors and walls.

/turf
	icon = 'icons/turf/floors.dmi'
	var/thermal_conductivity = 0.05

/turf/floor
	icon_state = "floor"
	layer = LAYER_FLOOR

	plating
		icon_state = "plating"
		thermal_conductivity = 0.1

	grating
		icon_state = "grating"
		layer = LAYER_ABOVE(LAYER_FLOOR)

/turf/wall
	icon = 'icons/turf/walls.dmi'
	icon_state = "wall"
	density = 1
	opacity = 1
	var/hardness = 40
	var/damage_cap = hardness * 2

	reinforced
		icon_state = "rwall"
		hardness = 90

/turf/water
	icon_state = "water"
	#if FESTIVE_LIGHTS
	luminosity = 2
	#else
	luminosity = 0
	#endif
