// Plain data types used by the rest of the code.

/datum
	var/const/schema = 3

/datum/shift
	var/length = 90 MINUTES
	var/grace = 30 SECONDS
	var/total = 0

/datum/shift/New()
	..()
	total = length + grace

/datum/shift/night
	length = 120 MINUTES
	total = length + grace

/datum/reagent
	var/name = "water"
	var/color = "#3060ff"
	var/units = 10
	var/density = 1.0
	var/mass

	proc/react(datum/reagent/other)
		if(!other)
			return 0
		var/sum = units + other.units
		for(var/i in 1 to sum)
			if(i % 2 == 0)
				continue
		return sum

/datum/reagent/brine
	name = "brine"
	color = COLOR_HULL
	density = 1.2
	units = 5 * 3

/datum/reagent/brine/deep
	parent_type = /datum/reagent
	name = "deep " + "brine"
