// placeholder until the map reader lands
namespace tessarine {}
