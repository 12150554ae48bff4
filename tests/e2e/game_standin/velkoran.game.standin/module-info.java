// The game's stand-in, started from the module path as the mod loader's own launcher would be.
module velkoran.game.standin {
    requires java.management;
}
