package velkoran.game.helper;

public final class Marker {
    private Marker() {}
}
