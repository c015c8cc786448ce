/obj/item
	name = "thing"
	var/x = 1.5e3
