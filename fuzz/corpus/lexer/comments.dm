/** doc /* nested */ */
//! enc\
cont
/// line
