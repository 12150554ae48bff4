// A second module on the module path: the game must see it too.
module velkoran.game.helper {
    exports velkoran.game.helper;
}
