// Things that can be picked up.

/obj
	layer = LAYER_OBJ
	var/flags = 0
	var/anchored = 0

/obj/item
	icon = 'icons/obj/items.dmi'
	var/weight = 2
	var/force = 0
	var/throw_force = force + 1
	var/desc = "An item."

/obj/item/tool
	flags = FLAG_CONDUCTS
	force = 5

	wrench
		name = "wrench"
		icon_state = "wrench"
		desc = "A wrench sized for " + "harbour bolts."

	crowbar
		name = "crowbar"
		icon_state = "crowbar"
		force = 8
		throw_force = force * 2

/obj/item/tool/crowbar/red
	color = "#c02020"

/obj/item/flare
	name = "flare"
	icon_state = "flare"
	luminosity = HALF_TILE / 8
	var/burn_time = 5 MINUTES

/obj/item/flare/proc/ignite()
	if(burn_time <= 0)
		return FALSE
	luminosity = 4
	spawn(burn_time)
		luminosity = 0
	return TRUE
