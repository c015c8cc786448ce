// Living things.

/mob
	layer = LAYER_MOB
	var/health = 100
	var/max_health = health

/mob/crab
	name = "crab"
	icon = 'icons/mob/animals.dmi'
	icon_state = "crab"
	health = 25
	max_health = health

/mob/crab/king
	name = "crab king"
	health = 25 * 4
