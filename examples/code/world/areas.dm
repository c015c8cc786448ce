// Areas: the rooms of the station.

/area
	var/powered = 1
	var/ambience = 'sound/ambience/hum.ogg'

/area/harbour
	name = "Harbour"
	icon_state = "harbour"

/area/harbour/dock
	name = "Dock"
	icon_state = "dock"

/area/harbour/dock/north
	name = "North Dock"

/area/maintenance
	name = "Maintenance"
	powered = 0
	luminosity = 0
