// Fixed machines.

/obj/machinery
	icon = 'icons/obj/machines.dmi'
	anchored = 1
	density = 1
	flags = FLAG_ANCHORED | FLAG_HEAVY
	var/power_use = 10
	var/list/parts = list("board" = 1, "cable" = 5)

/obj/machinery/pump
	name = "tidal pump"
	icon_state = "pump"
	power_use = 250
	var/rate = power_use / 10
	var/static/pumps_built = 0

/obj/machinery/pump/proc/cycle(amount = 1)
	for(var/i = 1; i <= amount; i++)
		pumps_built++
	return pumps_built

/obj/machinery/light
	name = "light"
	icon_state = "tube"
	layer = LAYER_ABOVE(LAYER_OBJ)
	color = COLOR_WARNING
	power_use = 20
	var/brightness = 6

	small
		icon_state = "bulb"
		brightness = 3

/obj/machinery/door
	name = "door"
	icon = 'icons/obj/doors.dmi'
	icon_state = "closed"
	opacity = 1
	var/open_time = 1.5 SECONDS
